#include "core/context_management/compaction_model.hpp"

#include <vector>

#include "providers/model_setup.hpp"

namespace nuvex::context_management {

provider_types::ProviderResult<context_management::model::Completion> NuvexCompactionModel::complete(
    std::string_view system_prompt, std::span<const conversation::Message> messages) const {
  return providers::complete_one_shot(*provider_, model_config_, session_id_, system_prompt,
                                      std::vector<conversation::Message>(messages.begin(), messages.end()), {},
                                      token_);
}

}  // namespace nuvex::context_management
