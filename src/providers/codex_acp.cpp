#include "providers/codex_acp.hpp"

#include "providers/inventory_identity/registrations.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "codex-acp";
constexpr const char* kDisplayName = "Codex ACP";
constexpr const char* kSourcePage = "https://github.com/agentclientprotocol/codex-acp";

}  // namespace

provider_types::ProviderMetadata CodexAcpProvider::metadata() {
  auto setup = canonical::ProviderSetupMetadata::cli_agent("codex-acp", {"codex-acp", "codex_cli", "codex"});
  setup.acp = true;
  setup.docs_url = kSourcePage;
  setup.setup_capabilities = {.install = true, .auth = true, .auth_status = true};
  return provider_types::ProviderMetadata(
             kName, kDisplayName, "Use nuvex with ChatGPT Plus/Pro or OpenAI API credits via the codex-acp adapter.",
             "current", {}, kSourcePage, {})
      .with_setup_steps(
          {"Verify `codex-acp --version` shows `@agentclientprotocol/codex-acp`",
           "If `--version` is rejected, remove `@agentclientprotocol/codex-acp`: `npm uninstall -g "
           "@agentclientprotocol/codex-acp`",
           "If `codex-acp` is missing or was removed, install `@agentclientprotocol/codex-acp`: `npm install -g "
           "@agentclientprotocol/codex-acp`",
           "Authenticate with OpenAI: run `codex` and follow the prompts"})
      .with_setup(std::move(setup));
}

}  // namespace nuvex::providers

namespace nuvex::providers {

inventory_identity::InventoryRegistration codex_acp_inventory() {
  using namespace inventory_identity;
  using namespace inventory_identity::registrations;
  using config::Config; return acp_inventory("codex-acp", "codex-acp", true);
}

}  // namespace nuvex::providers
