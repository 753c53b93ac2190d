#include "providers/cli_extensions.hpp"

#include <mutex>

namespace nuvex::providers {

namespace {

std::mutex resolver_lock;
ExtensionResolver& installed_resolver() {
  static ExtensionResolver* const resolver = new ExtensionResolver();
  return *resolver;
}

}  // namespace

void install_extension_resolver(ExtensionResolver resolver) {
  std::lock_guard lk(resolver_lock);
  installed_resolver() = std::move(resolver);
}

base::Result<config::ExtensionConfig> resolve_extension(const config::ExtensionConfig& extension) {
  ExtensionResolver resolver;
  {
    std::lock_guard lk(resolver_lock);
    resolver = installed_resolver();
  }
  if (!resolver) return base::fail("extensions cannot be resolved before the agent is set up");
  return resolver(extension);
}

}  // namespace nuvex::providers
