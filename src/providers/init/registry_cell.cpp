#include "providers/init/registry_cell.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "store/config/config.hpp"
#include "store/config/tls.hpp"
#include "providers/cli_child.hpp"
#include "providers/huggingface.hpp"
#include "providers/init/builtin_providers.hpp"

namespace nuvex::providers::init {

LockedRegistry::LockedRegistry(ProviderRegistry builtins) : builtins_(std::move(builtins)), registry_(builtins_) {
  if (auto loaded = load_custom_providers_into_registry(registry_); !loaded)
    base::log::warn(fmt::format("Failed to load custom providers: {}", loaded.error().message()));
}

base::Result<ProviderEntry> LockedRegistry::get(std::string_view name) const {
  std::shared_lock lk(lock_);
  if (const auto* entry = registry_.find(name)) return *entry;
  return base::fail(fmt::format("Unknown provider: {}", name));
}

ProviderListing LockedRegistry::providers() const {
  std::shared_lock lk(lock_);
  return registry_.all_metadata_with_types();
}

std::vector<std::pair<std::string, std::string>> LockedRegistry::provider_names() const {
  std::shared_lock lk(lock_);
  return registry_.provider_names();
}

std::vector<std::string> LockedRegistry::secret_config_key_names() const {
  std::shared_lock lk(lock_);
  return registry_.secret_config_key_names();
}

ProviderCleanup LockedRegistry::cleanup_for(std::string_view name) const {
  std::shared_lock lk(lock_);
  const auto* entry = registry_.find(name);
  return entry ? entry->cleanup : nullptr;
}

base::Result<void> LockedRegistry::refresh_custom_providers() {
  std::lock_guard serial(refresh_lock_);
  ProviderRegistry next = builtins_;
  if (auto loaded = load_custom_providers_into_registry(next); !loaded) {
    base::log::warn(fmt::format("Failed to refresh custom providers: {}", loaded.error().message()));
    return loaded;
  }
  {
    std::unique_lock lk(lock_);
    std::swap(registry_, next);
  }
  // The old table is released here, outside the lock.
  base::log::info("Custom providers refreshed");
  return {};
}

base::Result<void> load_custom_providers_into_registry(ProviderRegistry& registry) {
  return declarative::register_declarative_providers(registry, &huggingface_auth::has_configured_token);
}

base::Result<std::shared_ptr<LockedRegistry>> init_registry() {
  const auto& settings = config::Config::global();
  auto tls = config::tls::provider_tls_config_from_config(settings);
  if (!tls) return std::unexpected(std::move(tls).error().context("failed to load provider TLS config"));
  auto builtins = ProviderRegistry(std::move(*tls)).with_providers(register_builtin_providers);
  attach_builtin_cleanups(builtins);
  // The local agent programs the providers start are kept from the secrets
  // this registry names; the list reaches them only from here.
  cli::install_secret_names_source(&secret_environment_names);
  return std::make_shared<LockedRegistry>(std::move(builtins));
}

base::Result<std::shared_ptr<LockedRegistry>> RegistryCell::get() {
  if (auto built = value_.load(std::memory_order_acquire)) return built;
  std::lock_guard lk(build_lock_);
  if (auto built = value_.load(std::memory_order_acquire)) return built;
  auto built = NUVEX_TRY(build_());
  value_.store(built, std::memory_order_release);
  return built;
}

base::Result<std::shared_ptr<LockedRegistry>> get_registry() {
  // Never destroyed: a turn still winding down on the task pool may look a
  // provider up while the process exits.
  static RegistryCell* const cell = new RegistryCell();
  return cell->get();
}

std::vector<std::string> secret_environment_names() {
  std::vector<std::string> names = {"NUVEX_SERVER__SECRET_KEY", "VELMORA_BRIDGE_TOKEN",
                                    "NUVEX_MCP_OAUTH_CLIENT_SECRET", "GEMINI_OAUTH_CLIENT_SECRET", "LANGFUSE_SECRET_KEY",
                                    "LANGFUSE_INIT_PROJECT_SECRET_KEY",
                                    // Collector headers usually carry the collector's API key.
                                    "OTEL_EXPORTER_OTLP_HEADERS", "OTEL_EXPORTER_OTLP_TRACES_HEADERS",
                                    "OTEL_EXPORTER_OTLP_METRICS_HEADERS", "OTEL_EXPORTER_OTLP_LOGS_HEADERS",
                                    // AWS keys the user's shell holds for the AWS providers.
                                    "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_SECURITY_TOKEN",
                                    "AWS_BEARER_TOKEN_BEDROCK",
                                    // The messaging gateway's bot token.
                                    "TELEGRAM_BOT_TOKEN"};
  // Every registered provider, not only those the desktop policy admits: a
  // key is a secret whether or not its provider may be used here.
  if (auto registry = get_registry()) {
    for (auto& name : (*registry)->secret_config_key_names()) names.push_back(std::move(name));
  } else {
    base::log::warn("could not read the provider registry; only the fixed secret variables are withheld",
                    {{"error", registry.error().message()}});
  }
  std::ranges::sort(names);
  auto [first, last] = std::ranges::unique(names);
  names.erase(first, last);
  return names;
}

base::Result<void> refresh_custom_providers() { return NUVEX_TRY(get_registry())->refresh_custom_providers(); }

base::Result<ProviderListing> providers() { return NUVEX_TRY(get_registry())->providers(); }

base::Result<std::vector<std::pair<std::string, std::string>>> provider_names() {
  return NUVEX_TRY(get_registry())->provider_names();
}

base::Result<void> cleanup_provider(std::string_view name) {
  auto cleanup = NUVEX_TRY(get_registry())->cleanup_for(name);
  if (!cleanup) return {};
  return (*cleanup)();
}

}  // namespace nuvex::providers::init
