#include "providers/amp_acp.hpp"

#include "providers/inventory_identity/registrations.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "amp-acp";
constexpr const char* kDisplayName = "Amp";

}  // namespace

provider_types::ProviderMetadata AmpAcpProvider::metadata() {
  auto setup = canonical::ProviderSetupMetadata::cli_agent("amp-acp", {"amp-acp", "amp"});
  setup.acp = true;
  setup.docs_url = "https://ampcode.com/manual";
  setup.setup_capabilities = {.install = true, .auth = true, .auth_status = true};
  return provider_types::ProviderMetadata(kName, kDisplayName,
                                          "Use nuvex with your Amp subscription via the amp-acp adapter.", "current",
                                          {}, "https://ampcode.com", {})
      .with_setup_steps({"Install the Amp CLI: `curl -fsSL https://ampcode.com/install.sh | bash`",
                         "Install the ACP adapter: `npm install -g amp-acp`",
                         "Ensure your Amp CLI is authenticated (run `amp` to verify)"})
      .with_setup(std::move(setup));
}

}  // namespace nuvex::providers

namespace nuvex::providers {

inventory_identity::InventoryRegistration amp_acp_inventory() {
  using namespace inventory_identity;
  using namespace inventory_identity::registrations;
  using config::Config; return acp_inventory("amp-acp", "amp-acp", false);
}

}  // namespace nuvex::providers
