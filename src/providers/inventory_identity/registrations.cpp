#include "providers/inventory_identity/registrations.hpp"

#include <map>
#include <utility>

#include "base/utf8.hpp"
#include "store/config/config.hpp"
#include "store/config/search_paths.hpp"

namespace nuvex::inventory_identity {

namespace {

using config::Config;

base::Result<std::filesystem::path> resolve_command(std::string_view command) {
  return config::SearchPaths::builder().with_npm().resolve(command);
}

}  // namespace

std::optional<std::string> text_setting(std::string_view key) {
  auto value = Config::global().get_param<std::string>(key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::string text_setting_or(std::string_view key, std::string_view fallback) {
  auto value = text_setting(key);
  return value ? std::move(*value) : std::string(fallback);
}


IdentityResolver make_identity_resolver(std::function<base::Result<InventoryIdentityInput>()> f) {
  return std::make_shared<const std::function<base::Result<InventoryIdentityInput>()>>(std::move(f));
}

ConfiguredTest make_configured_test(std::function<bool()> f) {
  return std::make_shared<const std::function<bool()>>(std::move(f));
}

const IdentityResolver& DEFAULT_INVENTORY_IDENTITY_RESOLVER() {
  static const IdentityResolver marker = make_identity_resolver([]() -> base::Result<InventoryIdentityInput> {
    return base::fail("internal error: the default inventory identity resolver marker was called");
  });
  return marker;
}

InventoryRegistration InventoryRegistration::with_configured(ConfiguredTest test) && {
  configured = std::move(test);
  return std::move(*this);
}

InventoryResolvers InventoryResolvers::for_metadata(const provider_types::ProviderMetadata& metadata,
                                                    std::optional<InventoryRegistration> registration) {
  auto default_identity = [name = metadata.name, keys = metadata.config_keys] {
    return make_identity_resolver([name, keys]() -> base::Result<InventoryIdentityInput> {
      return default_inventory_identity(name, name, keys, Config::global());
    });
  };
  auto default_configured = [keys = metadata.config_keys] {
    return make_configured_test([keys] { return default_inventory_configured(keys, Config::global()); });
  };
  if (!registration) return InventoryResolvers{default_identity(), default_configured(), false};
  IdentityResolver identity = registration->identity == DEFAULT_INVENTORY_IDENTITY_RESOLVER()
                                  ? default_identity()
                                  : std::move(registration->identity);
  ConfiguredTest configured = registration->configured ? std::move(registration->configured) : default_configured();
  return InventoryResolvers{std::move(identity), std::move(configured), registration->supports_refresh};
}

namespace registrations {

InventoryRegistration with_default_identity(ConfiguredTest configured, bool supports_refresh) {
  return InventoryRegistration{DEFAULT_INVENTORY_IDENTITY_RESOLVER(), std::move(configured), supports_refresh};
}

InventoryRegistration refresh_only() { return with_default_identity(nullptr, true); }

InventoryRegistration acp_inventory(std::string provider_id, std::string command, bool supports_refresh) {
  auto identity = make_identity_resolver([provider_id, command]() -> base::Result<InventoryIdentityInput> {
    auto path = NUVEX_TRY(resolve_command(command));
    return InventoryIdentityInput(provider_id, provider_id).with_public("command", path.string());
  });
  auto configured = make_configured_test([command] { return resolve_command(command).has_value(); });
  return InventoryRegistration{std::move(identity), std::move(configured), supports_refresh};
}

}  // namespace registrations

}  // namespace nuvex::inventory_identity
