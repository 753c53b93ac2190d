#pragma once

// The model a compaction asks for its summary: the session's own provider
// and model settings, one request at a time.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/cancellation.hpp"
#include "context_management/model.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::context_management {

class NuvexCompactionModel final : public context_management::model::CompactionModel {
 public:
  NuvexCompactionModel(std::shared_ptr<const provider_types::Provider> provider,
                       const provider_types::ModelConfig& model_config, std::string session_id,
                       base::CancellationToken token = {})
      : provider_(std::move(provider)),
        model_config_(model_config),
        session_id_(std::move(session_id)),
        token_(std::move(token)) {}

  provider_types::ProviderResult<context_management::model::Completion> complete(
      std::string_view system_prompt, std::span<const conversation::Message> messages) const override;

 private:
  std::shared_ptr<const provider_types::Provider> provider_;
  const provider_types::ModelConfig& model_config_;
  std::string session_id_;
  base::CancellationToken token_;
};

}  // namespace nuvex::context_management
