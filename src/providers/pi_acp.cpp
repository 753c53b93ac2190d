#include "providers/pi_acp.hpp"

#include "providers/inventory_identity/registrations.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "pi-acp";
constexpr const char* kDisplayName = "Pi";
constexpr const char* kSourcePage = "https://www.npmjs.com/package/pi-acp";

}  // namespace

provider_types::ProviderMetadata PiAcpProvider::metadata() {
  auto setup = canonical::ProviderSetupMetadata::cli_agent("pi-acp", {"pi-acp", "pi"});
  setup.acp = true;
  setup.docs_url = kSourcePage;
  setup.show_only_when_installed = true;
  return provider_types::ProviderMetadata(kName, kDisplayName, "Use nuvex with Pi via the pi-acp adapter.", "current",
                                          {}, kSourcePage, {})
      .with_setup_steps(
          {"Install the Pi CLI and the pi-acp adapter", "Ensure your Pi CLI is authenticated (run `pi` to verify)"})
      .with_setup(std::move(setup));
}

}  // namespace nuvex::providers

namespace nuvex::providers {

inventory_identity::InventoryRegistration pi_acp_inventory() {
  using namespace inventory_identity;
  using namespace inventory_identity::registrations;
  using config::Config; return acp_inventory("pi-acp", "pi-acp", true);
}

}  // namespace nuvex::providers
