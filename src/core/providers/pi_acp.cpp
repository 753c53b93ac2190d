#include "core/providers/pi_acp.hpp"

#include "core/providers/utils.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "pi-acp";
constexpr const char* kDisplayName = "Pi";
constexpr const char* kSourcePage = "https://www.npmjs.com/package/pi-acp";

}  // namespace

provider_types::ProviderMetadata PiAcpProvider::metadata() {
  auto setup = SetupDescription::cli_agent("pi-acp", {"pi-acp", "pi"});
  setup.acp = true;
  setup.docs_url = kSourcePage;
  setup.show_only_when_installed = true;
  return provider_types::ProviderMetadata(kName, kDisplayName, "Use nuvex with Pi via the pi-acp adapter.", "current",
                                          {}, kSourcePage, {})
      .with_setup_steps(
          {"Install the Pi CLI and the pi-acp adapter", "Ensure your Pi CLI is authenticated (run `pi` to verify)"})
      .with_setup(setup.build());
}

base::Result<std::shared_ptr<provider_types::Provider>> PiAcpProvider::from_env(
    std::vector<config::ExtensionConfig> extensions, std::optional<provider_types::TlsConfig> tls) {
  return from_env_with_working_dir(std::move(extensions), current_working_dir(), std::move(tls));
}

base::Result<std::shared_ptr<provider_types::Provider>> PiAcpProvider::from_env_with_working_dir(
    std::vector<config::ExtensionConfig>, std::filesystem::path, std::optional<provider_types::TlsConfig>) {
  return provider_not_available(kDisplayName, kName);
}

base::Result<std::shared_ptr<provider_types::Provider>> PiAcpProvider::from_env_with_default_model(
    std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig>) {
  return provider_not_available(kDisplayName, kName);
}

}  // namespace nuvex::providers
