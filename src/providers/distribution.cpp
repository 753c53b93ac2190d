#include "providers/distribution.hpp"

#include "provider_types/desktop_host.hpp"

namespace nuvex::providers {

namespace {
constexpr std::string_view kBridgeProvider = "custom_velmora";
}

base::Result<void> ensure_distribution_provider(std::string_view provider_name) {
  if (distribution_provider_allowed(provider_name)) return {};
  return base::fail("В VelmoRA Vodever доступен только VelmoRA.");
}

bool distribution_provider_allowed(std::string_view provider_name) {
  return !provider_types::vodever_only_mode() || provider_name == kBridgeProvider;
}

}  // namespace nuvex::providers
