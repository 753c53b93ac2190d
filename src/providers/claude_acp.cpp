#include "providers/claude_acp.hpp"

#include "providers/inventory_identity/registrations.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "claude-acp";
constexpr const char* kDisplayName = "Claude Code ACP";

}  // namespace

provider_types::ProviderMetadata ClaudeAcpProvider::metadata() {
  auto setup = canonical::ProviderSetupMetadata::cli_agent("claude-agent-acp", {"claude-acp", "claude_code", "claude"});
  setup.acp = true;
  setup.docs_url = "https://docs.anthropic.com/en/docs/claude-code/overview";
  setup.setup_capabilities = {.install = true, .auth = true, .auth_status = true};
  return provider_types::ProviderMetadata(
             kName, kDisplayName, "Use nuvex with your Claude Code subscription via the claude-agent-acp adapter.",
             "current", {}, "https://github.com/agentclientprotocol/claude-agent-acp", {})
      .with_setup_steps({"Install the ACP adapter: `npm install -g @agentclientprotocol/claude-agent-acp`",
                         "Ensure your Claude CLI is authenticated (run `claude` to verify)"})
      .with_setup(std::move(setup));
}

}  // namespace nuvex::providers

namespace nuvex::providers {

inventory_identity::InventoryRegistration claude_acp_inventory() {
  using namespace inventory_identity;
  using namespace inventory_identity::registrations;
  using config::Config; return acp_inventory("claude-acp", "claude-agent-acp", true);
}

}  // namespace nuvex::providers
