#pragma once

// The cursor-agent command-line program as a provider. Each request runs
// the program once with the whole conversation as a transcript on its
// standard input and takes its result line as the one reply; nothing is
// streamed. Model listing asks the same program, falling back to a built-in
// list. Immutable after creation but for the mode table.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/cli_child.hpp"
#include "providers/cli_session_modes.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::providers {

class CursorAgentProvider final : public provider_types::Provider {
 public:
  static provider_types::ProviderMetadata metadata();
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig> extensions, std::optional<provider_types::TlsConfig> tls);

  // `silence`: how long a request's program may send nothing before it is
  // taken for hung.
  explicit CursorAgentProvider(std::filesystem::path command, std::chrono::milliseconds silence = cli::kSilenceBound)
      : command_(std::move(command)), silence_(silence) {}

  std::string get_name() const override;
  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig& model_config, std::string_view system,
      const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
      const base::CancellationToken& token) const override;
  // Never fails: a program that lists nothing gives the built-in list.
  provider_types::ProviderResult<std::vector<std::string>> fetch_supported_models(
      const base::CancellationToken& token) const override;
  bool skip_canonical_filtering() const override { return true; }
  bool uses_local_session_naming() const override { return true; }
  provider_types::ProviderResult<void> update_mode(std::string_view session_id, conversation::NuvexMode mode,
                                                   const base::CancellationToken& token) const override;

  // Whether "status" reports a login, within 10 s.
  bool get_authentication_status(const base::CancellationToken& token) const;
  provider_types::ProviderResult<std::vector<std::string>> list_models_from_cli(
      const base::CancellationToken& token) const;

 private:
  std::filesystem::path command_;
  std::chrono::milliseconds silence_;
  SessionModes modes_;
};

}  // namespace nuvex::providers
