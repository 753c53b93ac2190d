#pragma once

// How providers are set up and offered: the set-up description a provider
// declares (category, method, group, aliases, how each setting is shown),
// the fields a set-up screen asks for, and the built-in table of hosted
// services reachable through the OpenAI, Anthropic or Ollama protocol with
// a ready template for a custom provider of each.
//
// The catalog entries built from the registered providers' metadata live in
// provider_types/setup_catalog.hpp, above the provider contract.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.hpp"

namespace nuvex::canonical {

enum class ProviderSetupCategory { Agent, Model };
enum class ProviderSetupGroup { Default, Additional };
enum class ProviderSetupMethod {
  None,
  SingleApiKey,
  ConfigFields,
  HostWithOauthFallback,
  OauthBrowser,
  OauthDeviceCode,
  CloudCredentials,
  Local,
  CliAuth,
};

// The wire texts: "agent", "single_api_key", "additional", ...
std::string_view to_string(ProviderSetupCategory value);
std::string_view to_string(ProviderSetupGroup value);
std::string_view to_string(ProviderSetupMethod value);

struct ProviderSetupCapabilities {
  bool install = false;
  bool auth = false;
  bool auth_status = false;
  bool operator==(const ProviderSetupCapabilities&) const = default;
};

// How one setting is shown on a set-up screen.
struct ProviderSetupFieldOverride {
  std::string key{};
  std::string label{};
  std::optional<std::string> placeholder{};
  std::optional<std::string> default_value{};
  bool operator==(const ProviderSetupFieldOverride&) const = default;
};

// Written as the member "setup" of a provider definition file. The member
// defaults are those of a hosted model service in the default group, so a
// declaration names only what differs.
struct ProviderSetupMetadata {
  ProviderSetupCategory category = ProviderSetupCategory::Model;
  bool acp = false;
  ProviderSetupMethod setup_method = ProviderSetupMethod::None;
  ProviderSetupGroup group = ProviderSetupGroup::Default;
  std::optional<std::string> docs_url{};
  std::vector<std::string> aliases{};
  std::optional<std::string> native_connect_query{};
  std::optional<std::string> binary_name{};
  ProviderSetupCapabilities setup_capabilities{};
  bool show_only_when_installed = false;
  std::vector<ProviderSetupFieldOverride> field_overrides{};

  // A command-line agent found on the search path under `binary_name`.
  static ProviderSetupMetadata cli_agent(std::string binary_name, std::vector<std::string> aliases);

  ProviderSetupMetadata with_field(std::string key, std::string label, std::optional<std::string> placeholder = {},
                                   std::optional<std::string> default_value = {}) &&;
  ProviderSetupMetadata with_aliases(std::vector<std::string> aliases) &&;
  ProviderSetupMetadata with_docs_url(std::string url) &&;
  ProviderSetupMetadata with_native_connect_query(std::string query) &&;

  bool operator==(const ProviderSetupMetadata&) const = default;
};

base::Json to_json(ProviderSetupCategory value);
base::Json to_json(ProviderSetupGroup value);
base::Json to_json(ProviderSetupMethod value);
base::Json to_json(const ProviderSetupCapabilities& value);
base::Json to_json(const ProviderSetupFieldOverride& value);
// All eleven keys, absent texts as null.
base::Json to_json(const ProviderSetupMetadata& value);

base::Result<ProviderSetupCategory> from_json(base::Json& v, base::Tag<ProviderSetupCategory>);
base::Result<ProviderSetupGroup> from_json(base::Json& v, base::Tag<ProviderSetupGroup>);
base::Result<ProviderSetupMethod> from_json(base::Json& v, base::Tag<ProviderSetupMethod>);
base::Result<ProviderSetupCapabilities> from_json(base::Json& v, base::Tag<ProviderSetupCapabilities>);
base::Result<ProviderSetupFieldOverride> from_json(base::Json& v, base::Tag<ProviderSetupFieldOverride>);
// Refuses a key it does not know, unlike the nested records.
base::Result<ProviderSetupMetadata> from_json(base::Json& v, base::Tag<ProviderSetupMetadata>);

// One field of a provider's set-up screen.
struct ProviderSetupField {
  std::string key{};
  std::string label{};
  std::optional<std::string> placeholder{};
  std::optional<std::string> default_value{};
  bool required = false;
  bool secret = false;
  bool operator==(const ProviderSetupField&) const = default;
};

// One provider as set-up screens list it.
struct ProviderSetupCatalogEntry {
  std::string provider_id{};
  std::string name{};
  std::string description{};
  ProviderSetupCategory category = ProviderSetupCategory::Model;
  bool acp = false;
  ProviderSetupMethod setup_method = ProviderSetupMethod::None;
  std::vector<ProviderSetupField> fields{};
  std::optional<std::string> docs_url{};
  std::optional<std::string> native_connect_query{};
  std::optional<std::string> binary_name{};
  ProviderSetupGroup group = ProviderSetupGroup::Default;
  bool show_only_when_installed = false;
  std::vector<std::string> aliases{};
  bool supports_install = false;
  bool supports_auth = false;
  bool supports_auth_status = false;
  bool operator==(const ProviderSetupCatalogEntry&) const = default;
};

// The display label of a setting name: GCP_PROJECT_ID reads "GCP Project ID",
// NUVEX_PROVIDER reads "Provider".
std::string field_label(std::string_view name);

// ---- the built-in table of hosted services ----

struct ProviderMetadataEntry {
  std::string id{};
  std::string display_name{};
  std::optional<std::string> npm{};  // the client package, which tells the protocol
  std::optional<std::string> api{};  // API base URL
  std::optional<std::string> doc{};
  std::vector<std::string> env{};
  std::uint64_t model_count = 0;
  bool operator==(const ProviderMetadataEntry&) const = default;
};

base::Result<ProviderMetadataEntry> from_json(base::Json& v, base::Tag<ProviderMetadataEntry>);

using ProviderMetadataTable = std::map<std::string, ProviderMetadataEntry, std::less<>>;

// A JSON array of rows; a later row replaces an earlier one of the same id.
base::Result<ProviderMetadataTable> parse_provider_metadata(std::string_view json_text);
// The compiled-in table, read on first use. When it cannot be read the
// reason goes to standard error and the table is empty.
const ProviderMetadataTable& provider_metadata();

enum class ProviderFormat { OpenAi, Anthropic, Ollama };

// "openai", "anthropic", "ollama".
std::string_view to_string(ProviderFormat format);
// Any letter case; the "_compatible" forms too.
base::Result<ProviderFormat> provider_format_from_str(std::string_view text);

// None without "npm" or when the package names none of the protocols.
std::optional<ProviderFormat> row_format(const ProviderMetadataEntry& row);
// The variable holding the service's key: the first of "env", else one made
// from the id ("fireworks-ai" gives FIREWORKS_AI_API_KEY).
std::string row_key_variable(const ProviderMetadataEntry& row);

// One hosted service of a protocol.
struct ProviderCatalogEntry {
  std::string provider_id{};
  std::string name{};
  std::string format{};
  std::string api_url{};
  std::uint64_t model_count = 0;
  std::optional<std::string> doc_url{};
  std::string env_var{};
  bool operator==(const ProviderCatalogEntry&) const = default;
};

// The services of `format` with an API URL, by display name, leaving out
// `excluded` ids (those already offered as providers of their own).
std::vector<ProviderCatalogEntry> get_providers_by_format(ProviderFormat format,
                                                          const std::set<std::string, std::less<>>& excluded);

struct ModelCapabilities {
  bool tool_call = false;
  bool reasoning = false;
  bool attachment = false;
  bool temperature = false;
  bool operator==(const ModelCapabilities&) const = default;
};

struct ModelTemplate {
  std::string id{};  // without the provider prefix
  std::string name{};
  std::uint64_t context_limit = 0;
  ModelCapabilities capabilities{};
  bool deprecated = false;
  bool operator==(const ModelTemplate&) const = default;
};

// What a custom provider for a hosted service starts from.
struct ProviderTemplate {
  std::string provider_id{};
  std::string name{};
  std::string format{};
  std::string api_url{};
  std::vector<ModelTemplate> models{};
  bool supports_streaming = true;
  std::string env_var{};
  std::optional<std::string> doc_url{};
  bool operator==(const ProviderTemplate&) const = default;
};

// None for an id missing from the table or a row without protocol or API
// URL; the models are the active catalog's for that id (none when the
// catalog cannot be read).
std::optional<ProviderTemplate> get_provider_template(std::string_view provider_id);

}  // namespace nuvex::canonical
