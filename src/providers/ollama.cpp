#include "providers/ollama.hpp"

#include "provider_types/retry_policy.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "ollama";
constexpr const char* kDisplayName = "Ollama";

}  // namespace

provider_types::ProviderMetadata OllamaProvider::metadata() {
  return provider_types::ProviderMetadata(kName, kDisplayName, "Local open source models", "qwen3",
                                          {"qwen3", "qwen3-vl", "qwen3-coder:30b", "qwen3-coder:480b-cloud"},
                                          "https://ollama.com/library",
                                          {
                                              provider_types::ConfigKey("OLLAMA_HOST", true, false, "localhost", true),
                                              provider_types::ConfigKey("OLLAMA_TIMEOUT", false, false, "600"),
                                          });
}

provider_types::ProviderMetadata OllamaProviderDef::metadata() {
  canonical::ProviderSetupMetadata setup{
      .setup_method = canonical::ProviderSetupMethod::ConfigFields,
      .docs_url = "https://ollama.com",
      .field_overrides = {{"OLLAMA_HOST", "Host", "localhost or http://localhost:11434", "http://localhost:11434"}},
  };
  return OllamaProvider::metadata().with_setup(std::move(setup));
}

OllamaProvider OllamaProviderBuilder::build() && { return OllamaProvider(std::move(*this)); }

OllamaProvider::OllamaProvider(OllamaProviderBuilder b)
    : options_(b.options_),
      api_client_(std::move(b.api_client_)),
      name_(std::move(b.name_)),
      custom_models_(std::move(b.custom_models_)),
      skip_canonical_filtering_(b.skip_canonical_filtering_),
      dynamic_models_(b.dynamic_models_) {}

provider_types::retry::RetryConfig OllamaProvider::retry_config() const {
  provider_types::retry::RetryConfig config;
  config.max_retries = 10;
  config.initial_retry_interval_ms = 2000;
  config.backoff_multiplier = 1.5;
  config.max_retry_interval_ms = 15000;
  config.request_failed_is_final = true;
  return config;
}

}  // namespace nuvex::providers

namespace nuvex::providers {

namespace {

constexpr const char* kOllamaDefaultHost = "http://localhost:11434";

}  // namespace

inventory_identity::InventoryRegistration ollama_inventory() {
  using namespace inventory_identity;
  using namespace inventory_identity::registrations;
  using config::Config;
  auto identity = make_identity_resolver([]() -> base::Result<InventoryIdentityInput> {
    return InventoryIdentityInput("ollama", "ollama").with_public("host", text_setting_or("OLLAMA_HOST", kOllamaDefaultHost));
  });
  // Ollama always has a host to try, but only a host the user chose says
  // that a server is meant to be there.
  auto configured = make_configured_test([] { return text_setting("OLLAMA_HOST").has_value(); });
  return InventoryRegistration{std::move(identity), std::move(configured), true};
}

}  // namespace nuvex::providers
