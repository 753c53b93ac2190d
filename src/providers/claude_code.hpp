#pragma once

// The claude command-line program as the model (superseded by claude-acp).
// One program per provider, started on the first turn and kept for the
// provider's life: it holds the conversation, so each turn sends only the
// newest user message. In the approval modes the program asks before it runs
// one of its own tools, and the question goes to the user.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/config/extension_config.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"

namespace nuvex::providers {

class ClaudeCodeProvider final : public provider_types::Provider {
 public:
  static provider_types::ProviderMetadata metadata();
  // Resolves the program on the search path and writes the MCP server
  // settings of the stdio and HTTP extensions; the TLS settings are not used.
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig> extensions, std::optional<provider_types::TlsConfig> tls);
  // The same with `silence` as how long the program may send nothing while
  // a turn waits on it before it is taken for hung.
  static base::Result<std::shared_ptr<provider_types::Provider>> create(std::vector<config::ExtensionConfig> extensions,
                                                                      std::chrono::milliseconds silence);

  struct State;
  explicit ClaudeCodeProvider(std::shared_ptr<State> state);
  ~ClaudeCodeProvider() override;

  std::string get_name() const override;
  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig& model_config, std::string_view system,
      const std::vector<provider_types::Message>& messages, const std::vector<mcp::Tool>& tools,
      const provider_types::CancellationToken& token) const override;
  // The aliases the program offers; empty when it does not answer within
  // 10 s.
  provider_types::ProviderResult<std::vector<std::string>> fetch_supported_models(
      const provider_types::CancellationToken& token) const override;
  bool manages_own_context() const override { return true; }
  bool uses_local_session_naming() const override { return true; }
  bool supports_builtin_tools() const override { return false; }
  // A new mode is taken while no program runs; a running program keeps the
  // permission flags it started with, so another mode is refused then.
  provider_types::ProviderResult<void> update_mode(std::string_view session_id, conversation::NuvexMode mode,
                                                   const provider_types::CancellationToken& token) const override;
  provider_types::PermissionRouting permission_routing() const override {
    return provider_types::PermissionRouting::ProviderManaged;
  }
  bool handle_permission_confirmation(std::string_view request_id,
                                      const conversation::PermissionConfirmation& confirmation,
                                      const provider_types::CancellationToken& token) const override;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace nuvex::providers
