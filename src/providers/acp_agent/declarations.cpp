// The creation of the five external-agent kinds: each finds its program,
// translates the session's approval mode into its agent's modes and starts
// an AcpProvider.

#include <string_view>

#include "providers/acp_agent/mcp_servers.hpp"
#include "providers/acp_agent/provider.hpp"
#include "providers/amp_acp.hpp"
#include "providers/claude_acp.hpp"
#include "providers/codex_acp.hpp"
#include "providers/copilot_acp.hpp"
#include "providers/pi_acp.hpp"
#include "store/config/config.hpp"
#include "store/config/providers_section.hpp"
#include "store/config/search_paths.hpp"

namespace nuvex::providers {

namespace {

using acp_agent::ModeMapping;
using conversation::NuvexMode;
using ProviderHandle = base::Result<std::shared_ptr<provider_types::Provider>>;

constexpr std::string_view kCopilotAgentMode = "https://agentclientprotocol.com/protocol/session-modes#agent";
constexpr std::string_view kCopilotPlanMode = "https://agentclientprotocol.com/protocol/session-modes#plan";

ModeMapping one_each(std::string_view auto_id, std::string_view approve, std::string_view smart, std::string_view chat) {
  return {{NuvexMode::Auto, {std::string(auto_id)}},
          {NuvexMode::Approve, {std::string(approve)}},
          {NuvexMode::SmartApprove, {std::string(smart)}},
          {NuvexMode::Chat, {std::string(chat)}}};
}

struct Declaration {
  provider_types::ProviderMetadata metadata;
  std::string_view program;
  std::vector<std::string> args{};
  ModeMapping mapping{};
  bool sets_session_mode = false;
  // Whether a configured model is set on every session it opens.
  bool takes_model = false;
  std::optional<std::string> model_config_id = "model";
  // A mode setting that does not read fails the creation rather than
  // quietly running the agent with another mode.
  bool strict_mode = false;
  bool has_read_only_mode = true;
};

ProviderHandle create(const Declaration& d, const std::vector<config::ExtensionConfig>& extensions,
                      std::filesystem::path working_dir, bool default_model) {
  auto& config = config::Config::global();
  auto command = NUVEX_TRY(config::SearchPaths::builder().with_npm().resolve(d.program));
  NuvexMode mode = NuvexMode::Auto;
  if (d.strict_mode) {
    auto read = config.get_nuvex_mode_strict();
    if (read) {
      mode = *read;
    } else if (read.error().kind() != config::ConfigError::Kind::NotFound) {
      return std::unexpected(read.error().into_error());
    }
  } else {
    mode = config.effective_nuvex_mode();
  }
  acp_agent::AcpProviderConfig agent{.command = std::move(command), .args = d.args};
  agent.work_dir = std::move(working_dir);
  agent.mcp_servers = acp_agent::extension_configs_to_mcp_servers(extensions);
  agent.mode_mapping = d.mapping;
  agent.model_config_id = d.model_config_id;
  agent.display_name = d.metadata.display_name;
  agent.has_read_only_mode = d.has_read_only_mode;
  if (d.sets_session_mode) {
    if (auto it = d.mapping.find(mode); it != d.mapping.end() && !it->second.empty())
      agent.session_mode_id = it->second.front();
  }
  if (d.takes_model) {
    const std::string model = default_model ? "current" : acp_agent::configured_model_for_provider(config, d.metadata.name);
    if (model != "current") agent.config_options.emplace_back("model", model);
  }
  auto provider = NUVEX_TRY(acp_agent::AcpProvider::connect(d.metadata.name, std::move(agent), mode));
  return std::shared_ptr<provider_types::Provider>(std::move(provider));
}

Declaration claude() {
  return {.metadata = ClaudeAcpProvider::metadata(),
          .program = "claude-agent-acp",
          .mapping = one_each("bypassPermissions", "default", "acceptEdits", "plan"),
          .sets_session_mode = true};
}

Declaration codex() {
  return {.metadata = CodexAcpProvider::metadata(),
          .program = "codex-acp",
          .mapping = one_each("agent-full-access", "read-only", "agent", "read-only"),
          .strict_mode = true};
}

Declaration copilot() {
  return {.metadata = CopilotAcpProvider::metadata(),
          .program = "copilot",
          .args = {"--acp"},
          .mapping = one_each(kCopilotAgentMode, kCopilotAgentMode, kCopilotAgentMode, kCopilotPlanMode),
          .sets_session_mode = true,
          .takes_model = true};
}

Declaration pi() {
  return {.metadata = PiAcpProvider::metadata(), .program = "pi-acp", .takes_model = true, .has_read_only_mode = false};
}

// Amp's "default" asks before it acts but does not stop it from acting: it
// is no read-only mode.
Declaration amp() {
  return {.metadata = AmpAcpProvider::metadata(),
          .program = "amp-acp",
          .mapping = one_each("bypass", "default", "default", "default"),
          .sets_session_mode = true,
          .model_config_id = std::nullopt,
          .has_read_only_mode = false};
}

}  // namespace

ProviderHandle ClaudeAcpProvider::from_env_with_working_dir(std::vector<config::ExtensionConfig> extensions,
                                                            std::filesystem::path working_dir,
                                                            std::optional<provider_types::TlsConfig>) {
  return create(claude(), extensions, std::move(working_dir), false);
}

ProviderHandle CodexAcpProvider::from_env_with_working_dir(std::vector<config::ExtensionConfig> extensions,
                                                           std::filesystem::path working_dir,
                                                           std::optional<provider_types::TlsConfig>) {
  return create(codex(), extensions, std::move(working_dir), false);
}

ProviderHandle CopilotAcpProvider::from_env_with_working_dir(std::vector<config::ExtensionConfig> extensions,
                                                             std::filesystem::path working_dir,
                                                             std::optional<provider_types::TlsConfig>) {
  return create(copilot(), extensions, std::move(working_dir), false);
}

ProviderHandle CopilotAcpProvider::from_env_with_default_model(std::vector<config::ExtensionConfig> extensions,
                                                               std::optional<provider_types::TlsConfig>) {
  return create(copilot(), extensions, current_working_dir(), true);
}

ProviderHandle PiAcpProvider::from_env_with_working_dir(std::vector<config::ExtensionConfig> extensions,
                                                        std::filesystem::path working_dir,
                                                        std::optional<provider_types::TlsConfig>) {
  return create(pi(), extensions, std::move(working_dir), false);
}

ProviderHandle PiAcpProvider::from_env_with_default_model(std::vector<config::ExtensionConfig> extensions,
                                                          std::optional<provider_types::TlsConfig>) {
  return create(pi(), extensions, current_working_dir(), true);
}

ProviderHandle AmpAcpProvider::from_env_with_working_dir(std::vector<config::ExtensionConfig> extensions,
                                                         std::filesystem::path working_dir,
                                                         std::optional<provider_types::TlsConfig>) {
  return create(amp(), extensions, std::move(working_dir), false);
}

}  // namespace nuvex::providers
