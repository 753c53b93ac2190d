#pragma once

// The "extensions" section of the settings: which extensions the user has
// configured, keyed by extension key, and whether each is switched on.
// Reads parse the merged settings afresh on every call, take no lock and
// never fail; edits re-read the user file under the store's write lock and
// return their failures. The forms without a `Config` argument use
// `Config::global()`.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/config/config.hpp"
#include "store/config/extension_config.hpp"
#include "store/config/section_entries.hpp"

namespace nuvex::config::extensions {

// Key to entry, in section order.
using ExtensionsMap = std::vector<std::pair<std::string, ExtensionEntry>>;

// Keeps the entries that read as an ExtensionEntry (a missing `name` is
// taken from the key) and are available; malformed ones are logged.
ExtensionsMap parse_extensions_map(const Mapping& raw);
ExtensionsMap get_extensions_map_with_config(const Config& config);

std::vector<ExtensionEntry> get_all_extensions();
std::vector<ExtensionConfig> get_enabled_extensions();
std::vector<ExtensionConfig> get_enabled_extensions_with_config(const Config& config);
std::vector<std::string> get_all_extension_names();

// The flag of the first entry whose configured name is exactly `name`, else
// of the entry stored under the name's key.
std::optional<bool> configured_enabled_state(const Config& config, std::string_view name);
// Looked up like `configured_enabled_state`, then among the available
// extensions by exact name or key.
std::optional<ExtensionConfig> get_extension_by_name(std::string_view name);

// The built-in servers (sorted) followed by the platform extensions that are
// not hidden (sorted by name), as fresh bundled configurations.
std::vector<ExtensionConfig> get_available_extensions();
// False only for a platform configuration whose key names no platform extension.
bool is_extension_available(const ExtensionConfig& config);

// One text per entry still written with the unsupported "sse" type.
std::vector<std::string> get_warnings();

// `requested` when given (even empty), else `fallback` when given, else the
// enabled extensions; then only the available ones.
std::vector<ExtensionConfig> resolve_extensions_for_new_session(
    const std::vector<ExtensionConfig>* requested, std::optional<std::vector<ExtensionConfig>> fallback);

// Stores the entry under its configuration's key, in place or appended.
// The edits save even when nothing changed, and log a failure besides
// returning it. An "extensions" value that is no mapping refuses every edit
// and stays as written.
ConfigResult<void> set_extension(ExtensionEntry entry);
ConfigResult<void> set_extension_with_config(const Config& config, ExtensionEntry entry);
// A missing key is no error.
ConfigResult<void> remove_extension(std::string_view key);
ConfigResult<void> remove_extension_with_config(const Config& config, std::string_view key);
// Rewrites the entry from its parsed form with the new flag. False when the
// key is not in the parsed section.
ConfigResult<bool> set_extension_enabled(std::string_view key, bool enabled);
ConfigResult<bool> set_extension_enabled_with_config(const Config& config, std::string_view key, bool enabled);

// The same changes for the ACP methods, without the log line.
// `save_extension` puts the entry last, also when it replaces one;
// `save_extension_enabled` is false when the key is not in the parsed
// section. Nothing is written when nothing changes.
ConfigResult<void> save_extension(const Config& config, ExtensionEntry entry);
ConfigResult<void> delete_extension(const Config& config, std::string_view key);
ConfigResult<bool> save_extension_enabled(const Config& config, std::string_view key, bool enabled);

}  // namespace nuvex::config::extensions
