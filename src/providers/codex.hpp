#pragma once

// The codex command-line program as a provider (superseded by codex-acp).
// Each request runs "codex exec" once with the whole conversation on its
// standard input and reads its JSON events back into one reply. The
// session's MCP servers reach the program as configuration overrides; the
// session's approval mode picks its sandbox. Immutable after creation but
// for the mode table, so requests may run at once, each with its own child.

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
#include "providers/codex_format.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::providers {

class CodexProvider final : public provider_types::Provider {
 public:
  static provider_types::ProviderMetadata metadata();
  // The extensions are resolved here, once: their values are fixed for the
  // provider's life.
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig> extensions, std::optional<provider_types::TlsConfig> tls);

  // `silence`: how long the program may send nothing before it is taken for
  // hung.
  CodexProvider(std::filesystem::path command, codex::McpOverrides mcp, bool skip_git_check,
                std::chrono::milliseconds silence = cli::kSilenceBound);

  std::string get_name() const override;
  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig& model_config, std::string_view system,
      const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
      const base::CancellationToken& token) const override;
  provider_types::ProviderResult<std::vector<std::string>> fetch_supported_models(
      const base::CancellationToken& token) const override;
  bool uses_local_session_naming() const override { return true; }
  provider_types::ProviderResult<void> update_mode(std::string_view session_id, conversation::NuvexMode mode,
                                                   const base::CancellationToken& token) const override;

 private:
  std::filesystem::path command_;
  codex::McpOverrides mcp_;
  bool skip_git_check_;
  std::chrono::milliseconds silence_;
  SessionModes modes_;
};

}  // namespace nuvex::providers
