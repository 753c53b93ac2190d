#include "providers/copilot_acp.hpp"

#include "providers/inventory_identity/registrations.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "copilot-acp";
constexpr const char* kDisplayName = "GitHub Copilot CLI (ACP)";

}  // namespace

provider_types::ProviderMetadata CopilotAcpProvider::metadata() {
  auto setup = canonical::ProviderSetupMetadata::cli_agent("copilot", {"copilot-acp", "github_copilot", "github_copilot_cli"});
  setup.acp = true;
  setup.docs_url = "https://docs.github.com/en/copilot/how-tos/use-copilot-agents/use-copilot-cli";
  setup.setup_capabilities = {.install = true, .auth = true};
  return provider_types::ProviderMetadata(kName, kDisplayName,
                                          "Use nuvex with your GitHub Copilot subscription via the Copilot CLI.",
                                          "current", {}, "https://github.com/github/copilot-cli", {})
      .with_setup_steps({"Install the Copilot CLI: `npm install -g @github/copilot`",
                         "Run `copilot login` to authenticate with your GitHub account"})
      .with_setup(std::move(setup));
}

}  // namespace nuvex::providers

namespace nuvex::providers {

inventory_identity::InventoryRegistration copilot_acp_inventory() {
  using namespace inventory_identity;
  using namespace inventory_identity::registrations;
  using config::Config; return acp_inventory("copilot-acp", "copilot", true);
}

}  // namespace nuvex::providers
