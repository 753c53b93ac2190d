#pragma once

// The user's own declarative providers: one JSON file per provider in the
// "custom_providers" folder of the config directory, named after its id, with
// its API key in the secret store.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "providers/declarative/declarative_config.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/desktop_host.hpp"

namespace nuvex::providers::declarative {


using provider_types::vodever_only_mode;

struct LoadedProvider {
  DeclarativeProviderConfig config;
  bool editable = false;  // read from a custom provider file, not built in
};

// What the user enters to create or change a custom provider.
struct CustomProviderParams {
  std::string engine;  // as typed; see provider_engine_from_str
  std::string display_name;
  std::string api_url;
  std::optional<std::string> api_key{};
  std::vector<provider_types::ModelInfo> models{};
  std::optional<bool> supports_streaming{};
  std::optional<std::map<std::string, std::string>> headers{};
  bool requires_auth = true;
  std::optional<std::string> catalog_provider_id{};
  std::optional<std::string> base_path{};
  std::optional<bool> preserves_thinking{};
  bool toolshim = false;
  std::optional<AuthConfig> auth{};
};

// "custom_" + the display name lower-cased, every character other than a-z,
// 0-9 and "-" turned into "_", and "_" trimmed from both ends.
std::string provider_id_base(std::string_view display_name);

// The first free id from `provider_id_base` (then "_1", "_2", ... appended),
// never the id of a built-in definition. The id is claimed by creating its
// file exclusively (empty, owner-only), so a creation running at the same
// time, in this process or another, cannot take it too.
base::Result<std::string> generate_id(std::string_view display_name);

// Lower-case ASCII letters, digits, "_" and (after the first character) "-".
base::Result<void> validate_provider_id(std::string_view id);

// The id in upper case + "_API_KEY".
std::string generate_api_key_name(std::string_view id);

std::filesystem::path custom_providers_dir();

// Refuses ids that are empty or hold "/", "\" or a control character, so
// that an id never names a file outside the folder.
base::Result<std::filesystem::path> custom_provider_file_path(std::string_view id);

// The custom file of that id, else the built-in definition of that name.
base::Result<LoadedProvider> load_provider(std::string_view id);

base::Result<DeclarativeProviderConfig> create_custom_provider(const CustomProviderParams& params);

// For a built-in definition only its key is set or checked; no file is written.
base::Result<void> update_custom_provider(std::string_view id, const CustomProviderParams& params);

// Deletes the file and the key secret it owns. Built-in definitions are
// refused: their key setting is the user's real key for that provider.
base::Result<void> remove_custom_provider(std::string_view id);

// Writes the definition as pretty JSON, owner-only and atomically.
base::Result<void> persist_custom_provider(const DeclarativeProviderConfig& config);

}  // namespace nuvex::providers::declarative
