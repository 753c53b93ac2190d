#include "providers/init/provider_secrets.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ranges>
#include <system_error>
#include <tuple>
#include <utility>

#include <date/date.h>

#include "base/log.hpp"
#include "base/private_file.hpp"
#include "base/time.hpp"
#include "store/config/providers_section.hpp"

namespace nuvex::providers::init {
namespace {

namespace fs = std::filesystem;
using base::Json;

constexpr std::string_view kSecretStorePrefix = "secret_store:";
constexpr std::string_view kProviderCachePrefix = "provider_cache:";
constexpr std::string_view kHuggingFace = "huggingface";

ProviderSecretStatus status_for(const std::optional<TimePoint>& expires_at) {
  if (!expires_at) return ProviderSecretStatus::Unknown;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return *expires_at <= now ? ProviderSecretStatus::Expired : ProviderSecretStatus::Valid;
}

// Whole seconds since the epoch, within the calendar's years (-32767 to
// 32767) so that the moment can still be written as a date.
std::optional<TimePoint> from_unix_seconds(std::int64_t seconds) {
  static const auto kMin = date::sys_days{date::year::min() / 1 / 1}.time_since_epoch();
  static const auto kMax = date::sys_days{date::year::max() / 12 / 31}.time_since_epoch();
  const std::chrono::seconds value(seconds);
  if (value < kMin || value > kMax) return std::nullopt;
  return TimePoint(value);
}

std::optional<TimePoint> expiry_value(const Json& value) {
  if (value.is_string()) {
    auto parsed = base::parse_rfc3339_seconds(value.get_ref<const std::string&>());
    return parsed ? std::optional(*parsed) : std::nullopt;
  }
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return from_unix_seconds(static_cast<std::int64_t>(v));
  }
  if (value.is_number_integer()) return from_unix_seconds(value.get<std::int64_t>());
  return std::nullopt;
}

// The folder walk of a directory cache: links to folders are not followed,
// so a link cycle cannot keep it going.
bool is_real_directory(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec) && !entry.is_symlink(ec);
}

std::optional<TimePoint> earliest_expiry_in_folder(const fs::path& root) {
  std::optional<TimePoint> earliest;
  std::vector<fs::path> folders{root};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const auto& entry = *it;
      if (is_real_directory(entry)) {
        folders.push_back(entry.path());
        continue;
      }
      if (entry.path().extension() != ".json") continue;
      auto json = read_json_file(entry.path());
      if (!json) continue;
      if (auto found = find_expires_at(*json); found && (!earliest || *found < *earliest)) earliest = found;
    }
  }
  return earliest;
}

bool has_secret_setting(const ProviderListing& providers, std::string_view provider, std::string_view setting) {
  return std::ranges::any_of(providers, [&](const auto& entry) {
    const auto& metadata = entry.first;
    return metadata.name == provider && std::ranges::any_of(metadata.config_keys, [&](const auto& key) {
             return key.secret && key.name == setting;
           });
  });
}

base::Expected<void, DeleteProviderSecretError> unconfigure(std::string_view provider) {
  if (auto done = unconfigure_provider(config::Config::global(), provider); !done)
    return std::unexpected(DeleteProviderSecretError::config(std::move(done).error()));
  return {};
}

base::Expected<void, DeleteProviderSecretError> delete_stored_secret(std::string_view id, std::string_view rest) {
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::unexpected(DeleteProviderSecretError::invalid_id(std::string(id)));
  const std::string_view provider = rest.substr(0, colon);
  const std::string_view setting = rest.substr(colon + 1);

  auto providers = init::providers();
  if (!providers) return std::unexpected(DeleteProviderSecretError::registry(std::move(providers).error()));
  if (!has_secret_setting(*providers, provider, setting))
    return std::unexpected(DeleteProviderSecretError::invalid_id(std::string(id)));

  if (auto deleted = config::Config::global().delete_secret(setting); !deleted)
    return std::unexpected(DeleteProviderSecretError::config(std::move(deleted).error()));
  // Hugging Face counts as set up while either its token setting or its
  // OAuth sign-in is there; only the last one gone unconfigures it.
  if (provider == kHuggingFace && setting == "HF_TOKEN") {
    auto still = huggingface_auth::has_configured_token();
    if (!still || !*still) return unconfigure(kHuggingFace);
  }
  return {};
}

base::Expected<void, DeleteProviderSecretError> delete_cache(std::string_view id, std::string_view provider) {
  if (provider == kHuggingFace) {
    if (auto cleared = huggingface_auth::clear_oauth_token(); !cleared)
      return std::unexpected(DeleteProviderSecretError::cleanup(std::move(cleared).error()));
    return unconfigure(kHuggingFace);
  }
  // Only the table's own names match, so a malformed name is refused here too.
  const auto definition = provider_cache_definition(provider);
  if (!definition) return std::unexpected(DeleteProviderSecretError::invalid_id(std::string(id)));
  if (auto cleaned = cleanup_provider(provider); !cleaned)
    return std::unexpected(DeleteProviderSecretError::cleanup(std::move(cleaned).error()));
  for (const auto& sharing : provider_cache_providers_sharing_cache(*definition)) {
    if (auto done = unconfigure(sharing); !done) return done;
  }
  return {};
}

}  // namespace

std::string_view to_string(ProviderSecretStorage storage) {
  return storage == ProviderSecretStorage::SecretStore ? "secret_store" : "provider_cache";
}

std::string_view to_string(ProviderSecretStatus status) {
  switch (status) {
    case ProviderSecretStatus::Valid: return "valid";
    case ProviderSecretStatus::Expired: return "expired";
    case ProviderSecretStatus::Unknown: return "unknown";
  }
  return "unknown";
}

DeleteProviderSecretError DeleteProviderSecretError::config(config::ConfigError error) {
  DeleteProviderSecretError e(Kind::Config, error.display());
  e.config_error_ = std::move(error);
  return e;
}

DeleteProviderSecretError DeleteProviderSecretError::invalid_id(std::string id) {
  return {Kind::InvalidId, std::move(id)};
}

DeleteProviderSecretError DeleteProviderSecretError::cleanup(base::Error error) {
  return {Kind::Cleanup, error.full_message()};
}

DeleteProviderSecretError DeleteProviderSecretError::registry(base::Error error) {
  return {Kind::Registry, error.full_message()};
}

std::string DeleteProviderSecretError::display() const {
  if (kind_ == Kind::InvalidId) return "Invalid provider secret id: '" + text_ + "'";
  return text_;
}

base::Result<std::vector<ProviderSecret>> list_provider_secrets() {
  auto secrets = config::Config::global().all_secrets();
  if (!secrets) return std::unexpected(secrets.error().into_error());
  // Without a registry (its TLS settings do not load) the caches and the
  // Hugging Face sign-in are still worth listing; their rows then show the
  // bare provider names.
  ProviderListing providers;
  if (auto listed = init::providers()) {
    providers = std::move(*listed);
  } else {
    base::log::warn("Listing provider secrets without the provider registry", {{"error", listed.error().full_message()}});
  }

  std::map<std::string, std::string> display_names;
  for (const auto& [metadata, type] : providers) display_names[metadata.name] = metadata.display_name;

  auto result = build_secret_store_secrets(*secrets, providers);
  for (const auto& definition : provider_cache_definitions_for_display()) {
    if (auto secret = build_provider_cache_secret(definition, display_names)) result.push_back(std::move(*secret));
  }
  result.push_back(build_huggingface_oauth_secret(huggingface_auth::load_oauth_token()));

  std::ranges::stable_sort(result, [](const ProviderSecret& a, const ProviderSecret& b) {
    return std::tie(a.provider_display_name, a.name) < std::tie(b.provider_display_name, b.name);
  });
  return result;
}

base::Expected<void, DeleteProviderSecretError> delete_provider_secret(std::string_view id) {
  if (id.starts_with(kSecretStorePrefix)) return delete_stored_secret(id, id.substr(kSecretStorePrefix.size()));
  if (id.starts_with(kProviderCachePrefix)) return delete_cache(id, id.substr(kProviderCachePrefix.size()));
  return std::unexpected(DeleteProviderSecretError::invalid_id(std::string(id)));
}

std::optional<ProviderCacheSecretDefinition> provider_cache_definition(std::string_view provider) {
  for (const auto& definition : kProviderCacheSecretDefinitions)
    if (definition.provider == provider) return definition;
  return std::nullopt;
}

std::vector<ProviderCacheSecretDefinition> provider_cache_definitions_for_display() {
  std::vector<ProviderCacheSecretDefinition> shown;
  for (const auto& definition : kProviderCacheSecretDefinitions) {
    const bool seen = std::ranges::any_of(
        shown, [&](const auto& earlier) { return earlier.relative_path == definition.relative_path; });
    if (!seen) shown.push_back(definition);
  }
  return shown;
}

std::vector<std::string> provider_cache_providers_sharing_cache(const ProviderCacheSecretDefinition& definition) {
  std::vector<std::string> names;
  for (const auto& other : kProviderCacheSecretDefinitions)
    if (other.relative_path == definition.relative_path) names.emplace_back(other.provider);
  return names;
}

bool provider_cache_exists(const fs::path& path, bool is_directory) {
  std::error_code ec;
  if (!is_directory) return fs::is_regular_file(path, ec);
  fs::directory_iterator it(path, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    std::error_code entry_ec;
    if (entry.is_regular_file(entry_ec)) return true;
    if (is_real_directory(entry) && provider_cache_exists(entry.path(), true)) return true;
  }
  return false;
}

std::optional<TimePoint> find_expires_at(const Json& value) {
  if (value.is_array()) {
    for (const auto& element : value)
      if (auto found = find_expires_at(element)) return found;
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;

  // A token that refreshes itself does not run out, whatever its access
  // token's lifetime says.
  if (auto refresh = value.find("refresh_token");
      refresh != value.end() && refresh->is_string() && !refresh->get_ref<const std::string&>().empty())
    return std::nullopt;
  for (const char* key : {"expires_at", "expires_on"}) {
    if (auto it = value.find(key); it != value.end()) {
      if (auto found = expiry_value(*it)) return found;
    }
  }
  for (const auto& [key, member] : value.items())
    if (auto found = find_expires_at(member)) return found;
  return std::nullopt;
}

std::vector<ProviderSecret> build_secret_store_secrets(const config::SecretMap& secrets,
                                                       const ProviderListing& providers) {
  std::vector<ProviderSecret> result;
  if (secrets.empty()) return result;
  for (const auto& [metadata, type] : providers) {
    for (const auto& key : metadata.config_keys) {
      if (!key.secret || !secrets.contains(key.name)) continue;
      ProviderSecret secret;
      secret.id = std::string(kSecretStorePrefix) + metadata.name + ":" + key.name;
      secret.provider = metadata.name;
      secret.provider_display_name = metadata.display_name;
      secret.name = key.name;
      secret.storage = ProviderSecretStorage::SecretStore;
      secret.configured = secret.has_secret = secret.can_delete = true;
      secret.can_configure = false;
      secret.status = ProviderSecretStatus::Unknown;
      result.push_back(std::move(secret));
    }
  }
  return result;
}

std::optional<ProviderSecret> build_provider_cache_secret(const ProviderCacheSecretDefinition& definition,
                                                          const std::map<std::string, std::string>& display_names) {
  const fs::path path = config_file(definition.relative_path);
  if (!provider_cache_exists(path, definition.is_directory)) return std::nullopt;

  std::optional<TimePoint> expires_at;
  if (definition.is_directory) {
    expires_at = earliest_expiry_in_folder(path);
  } else if (auto json = read_json_file(path)) {
    expires_at = find_expires_at(*json);
  }

  ProviderSecret secret;
  secret.provider = std::string(definition.provider);
  secret.id = std::string(kProviderCachePrefix) + secret.provider;
  auto display = display_names.find(secret.provider);
  secret.provider_display_name = display != display_names.end() ? display->second : secret.provider;
  secret.name = std::string(definition.label);
  secret.expires_at = expires_at;
  secret.storage = ProviderSecretStorage::ProviderCache;
  secret.configured = secret.has_secret = secret.can_delete = true;
  secret.can_configure = false;
  secret.status = status_for(expires_at);
  return secret;
}

ProviderSecret build_huggingface_oauth_secret(const std::optional<huggingface_auth::OAuthToken>& token) {
  ProviderSecret secret;
  secret.id = std::string(kProviderCachePrefix) + std::string(kHuggingFace);
  secret.provider = std::string(kHuggingFace);
  secret.provider_display_name = "Hugging Face";
  secret.name = "OAuth token";
  secret.configure_provider = std::string(kHuggingFace);
  if (token && token->expires_at) secret.expires_at = std::chrono::floor<std::chrono::seconds>(*token->expires_at);
  secret.storage = ProviderSecretStorage::ProviderCache;
  secret.configured = secret.has_secret = secret.can_delete = token.has_value();
  secret.can_configure = true;
  secret.status = status_for(secret.expires_at);
  return secret;
}

config::ConfigResult<void> unconfigure_provider(const config::Config& config, std::string_view provider) {
  if (auto entry = config::providers::get_provider_entry(config, provider)) {
    entry->configured = false;
    NUVEX_TRY(config::providers::set_provider_entry(config, provider, *entry));
  }
  auto deleted = config.delete_param(std::string(provider) + "_configured");
  if (!deleted && deleted.error().kind() != config::ConfigError::Kind::NotFound) return deleted;
  return {};
}

}  // namespace nuvex::providers::init
