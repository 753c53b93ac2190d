#pragma once

// Every credential the program keeps for its providers, as one list a client
// can show and delete from: provider settings kept in the secret store, and
// the token caches that OAuth and subscription logins leave under the config
// directory. Nothing is cached; every call reads the store and the files
// again.

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "store/config/config.hpp"
#include "providers/huggingface.hpp"
#include "providers/init/registry_cell.hpp"
#include "providers/utils.hpp"

namespace nuvex::providers::init {

// Whole seconds, so that any date a token file can name is held.
using TimePoint = std::chrono::sys_seconds;

// One token cache, at `relative_path` under the config directory.
struct ProviderCacheSecretDefinition {
  std::string_view provider;
  std::string_view label;
  std::string_view relative_path;
  bool is_directory;
};

// The Hugging Face token is not here: its cache has its own entry.
inline constexpr std::array<ProviderCacheSecretDefinition, 7> kProviderCacheSecretDefinitions{{
    {"gemini_oauth", "OAuth token", "gemini_oauth/tokens.json", false},
    {"chatgpt_codex", "OAuth token", "chatgpt_codex/tokens.json", false},
    {"kimi_code", "OAuth token", "kimicode/token.json", false},
    {"github_copilot", "OAuth token", "githubcopilot", true},
    {"xai_oauth", "OAuth token", "xai_oauth/tokens.json", false},
    {"databricks", "OAuth token", "databricks/oauth", true},
    {"databricks_v2", "OAuth token", "databricks/oauth", true},
}};

enum class ProviderSecretStorage { SecretStore, ProviderCache };
enum class ProviderSecretStatus { Valid, Expired, Unknown };

// "secret_store" / "provider_cache"; "valid" / "expired" / "unknown".
std::string_view to_string(ProviderSecretStorage storage);
std::string_view to_string(ProviderSecretStatus status);

struct ProviderSecret {
  // "secret_store:<provider>:<setting>" or "provider_cache:<provider>".
  std::string id;
  std::string provider;
  std::string provider_display_name;
  // The setting name, or the cache label.
  std::string name;
  // The provider whose set-up recreates this credential.
  std::optional<std::string> configure_provider;
  std::optional<TimePoint> expires_at;
  ProviderSecretStorage storage = ProviderSecretStorage::SecretStore;
  bool configured = false;
  bool has_secret = false;
  bool can_delete = false;
  bool can_configure = false;
  ProviderSecretStatus status = ProviderSecretStatus::Unknown;
  bool operator==(const ProviderSecret&) const = default;
};

class DeleteProviderSecretError {
 public:
  // `Registry`: the provider registry could not be built to check the
  // identifier against.
  enum class Kind { Config, InvalidId, Cleanup, Registry };

  static DeleteProviderSecretError config(config::ConfigError error);
  static DeleteProviderSecretError invalid_id(std::string id);
  static DeleteProviderSecretError cleanup(base::Error error);
  static DeleteProviderSecretError registry(base::Error error);

  Kind kind() const { return kind_; }
  // Set for `Config`.
  const std::optional<config::ConfigError>& config_error() const { return config_error_; }
  // The identifier of `InvalidId`; the failure's full text otherwise.
  std::string display() const;
  base::Error into_error() const { return base::Error::of(*this, display()); }

 private:
  DeleteProviderSecretError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<config::ConfigError> config_error_;
};

// Stored secrets of the registered providers, every token cache present on
// disk and always the Hugging Face entry, sorted by display name then name.
// Fails when the secret store or the registry cannot be read; a failed store
// read carries its `config::ConfigError`.
base::Result<std::vector<ProviderSecret>> list_provider_secrets();

// Deletes by the identifier `list_provider_secrets` gave, then marks the
// provider as no longer configured where the credential was its login.
base::Expected<void, DeleteProviderSecretError> delete_provider_secret(std::string_view id);

// The row of exactly this provider name.
std::optional<ProviderCacheSecretDefinition> provider_cache_definition(std::string_view provider);
// Without rows whose path an earlier row already has.
std::vector<ProviderCacheSecretDefinition> provider_cache_definitions_for_display();
// Every provider whose row has this row's path, in table order.
std::vector<std::string> provider_cache_providers_sharing_cache(const ProviderCacheSecretDefinition& definition);

// A regular file (through a link too), or a folder holding one somewhere
// below it. Unreadable folders and entries count as empty.
bool provider_cache_exists(const std::filesystem::path& path, bool is_directory);


// The first "expires_at" / "expires_on" found depth first (RFC 3339 text or
// Unix seconds). An object with a non-empty "refresh_token" never expires and
// is not searched further.
std::optional<TimePoint> find_expires_at(const base::Json& value);

std::vector<ProviderSecret> build_secret_store_secrets(const config::SecretMap& secrets,
                                                       const ProviderListing& providers);
// None when the cache is not on disk. `display_names` maps provider names to
// display names; a missing one shows the provider name.
std::optional<ProviderSecret> build_provider_cache_secret(const ProviderCacheSecretDefinition& definition,
                                                          const std::map<std::string, std::string>& display_names);
// Present whether or not a token is stored, so a client can always offer the
// Hugging Face sign-in.
ProviderSecret build_huggingface_oauth_secret(const std::optional<huggingface_auth::OAuthToken>& token);

// Clears the provider's `configured` flag in the providers section and
// deletes its "<name>_configured" setting.
config::ConfigResult<void> unconfigure_provider(const config::Config& config, std::string_view provider);

}  // namespace nuvex::providers::init
