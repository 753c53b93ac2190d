#include "store/config/extensions.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/sentence.hpp"
#include "base/utf8.hpp"
#include "store/config/platform_extensions_table.hpp"

namespace nuvex::config::extensions {

namespace {

constexpr std::string_view kSection = "extensions";

// The section as the typed read sees it: merged layers, the in-memory
// platform migration and the environment override all apply, and anything
// but a mapping is refused.
struct RawSection {
  Mapping value;
};

base::Result<RawSection> from_json(Json& v, base::Tag<RawSection>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "a map"));
  return RawSection{std::move(v)};
}

ConfigResult<Mapping> read_section(const Config& config) {
  auto section = config.get_param<RawSection>(kSection);
  if (!section) return std::unexpected(std::move(section).error());
  return std::move(section->value);
}

// An exact match of the configured name wins over the entry stored under the
// name's key, which catches names written differently by hand.
const ExtensionEntry* find_configured(const ExtensionsMap& section, std::string_view name) {
  for (const auto& [key, entry] : section)
    if (entry.config.name() == name) return &entry;
  const std::string key = name_to_key(name);
  for (const auto& [k, entry] : section)
    if (k == key) return &entry;
  return nullptr;
}

// Loads the user file under the write lock, hands its raw section (and the
// parsed form of it) to `edit` and saves the file when `edit` says it
// changed something. Entries that do not parse stay in the raw section as
// they were.
ConfigResult<void> edit_raw_extensions_mapping(
    const Config& config, const std::function<bool(Mapping& raw, const ExtensionsMap& parsed)>& edit) {
  return config.update_settings([&](Mapping& values) -> ConfigResult<bool> {
    // A section that is no mapping (a list, say) still holds the user's
    // extensions: an edit written over it would drop them all.
    if (auto problem = unreadable_section(config, values, kSection, "extension keys to entries"))
      return std::unexpected(std::move(*problem));
    auto section = values.find(kSection);
    Mapping raw = section != values.end() && section->is_object() ? std::move(*section) : Mapping::object();
    const bool changed = edit(raw, parse_extensions_map(raw));
    values[kSection] = std::move(raw);
    return changed;
  });
}

// As above, saving even when nothing changed; a failure is logged too.
ConfigResult<void> with_raw_extensions_mapping(
    const Config& config, const std::function<void(Mapping& raw, const ExtensionsMap& parsed)>& edit) {
  auto saved = edit_raw_extensions_mapping(config, [&](Mapping& raw, const ExtensionsMap& parsed) {
    edit(raw, parsed);
    return true;
  });
  if (!saved) base::log::warn("Failed to save extensions config: " + saved.error().display());
  return saved;
}

}  // namespace

ExtensionsMap parse_extensions_map(const Mapping& raw) {
  ExtensionsMap out;
  if (!raw.is_object()) return out;
  for (const auto& [key, value] : raw.items()) {
    Json copy = value;
    if (copy.is_object() && !copy.contains("name")) copy["name"] = key;
    auto entry = base::read_json_value<ExtensionEntry>(copy);
    if (!entry) {
      base::log::info("Skipping malformed extension config entry",
                      {{"key", key}, {"error", entry.error().full_message()}});
      continue;
    }
    if (!is_extension_available(entry->config)) continue;
    out.emplace_back(key, std::move(*entry));
  }
  return out;
}

ExtensionsMap get_extensions_map_with_config(const Config& config) {
  auto section = read_section(config);
  if (!section) {
    base::log::warn(fmt::format("Failed to load {}: {} Falling back to empty object.", kSection,
                                base::as_sentence(section.error().display())));
    return {};
  }
  return parse_extensions_map(*section);
}

std::vector<ExtensionEntry> get_all_extensions() {
  std::vector<ExtensionEntry> out;
  for (auto& [key, entry] : get_extensions_map_with_config(Config::global())) out.push_back(std::move(entry));
  return out;
}

std::vector<ExtensionConfig> get_enabled_extensions() { return get_enabled_extensions_with_config(Config::global()); }

std::vector<ExtensionConfig> get_enabled_extensions_with_config(const Config& config) {
  std::vector<ExtensionConfig> out;
  for (auto& [key, entry] : get_extensions_map_with_config(config))
    if (entry.enabled) out.push_back(std::move(entry.config));
  return out;
}

std::vector<std::string> get_all_extension_names() {
  std::vector<std::string> out;
  for (auto& [key, entry] : get_extensions_map_with_config(Config::global())) out.push_back(std::move(key));
  return out;
}

std::optional<bool> configured_enabled_state(const Config& config, std::string_view name) {
  const ExtensionsMap section = get_extensions_map_with_config(config);
  if (const ExtensionEntry* entry = find_configured(section, name)) return entry->enabled;
  return std::nullopt;
}

std::optional<ExtensionConfig> get_extension_by_name(std::string_view name) {
  const ExtensionsMap section = get_extensions_map_with_config(Config::global());
  if (const ExtensionEntry* entry = find_configured(section, name)) return entry->config;
  const std::string key = name_to_key(name);
  for (auto& config : get_available_extensions())
    if (config.name() == name || config.key() == key) return std::move(config);
  return std::nullopt;
}

std::vector<ExtensionConfig> get_available_extensions() {
  std::vector<std::string> builtin_names = get_builtin_extension_names();
  std::ranges::sort(builtin_names);
  std::vector<const PlatformExtensionDef*> platform_defs;
  for (const auto& [key, def] : *PLATFORM_EXTENSIONS)
    if (!def.hidden) platform_defs.push_back(&def);
  std::ranges::sort(platform_defs, {}, &PlatformExtensionDef::name);

  std::vector<ExtensionConfig> out;
  out.reserve(builtin_names.size() + platform_defs.size());
  for (auto& name : builtin_names) out.push_back(ExtensionConfig::Builtin{name, "", name, std::nullopt, true, {}});
  for (const auto* def : platform_defs)
    out.push_back(ExtensionConfig::Platform{def->name, def->description, def->display_name, true, {}});
  return out;
}

bool is_extension_available(const ExtensionConfig& config) {
  if (!config.as<ExtensionConfig::Platform>()) return true;
  return PLATFORM_EXTENSIONS->contains(config.key());
}

std::vector<std::string> get_warnings() {
  auto section = read_section(Config::global());
  if (!section) return {};
  std::vector<std::string> out;
  for (const auto& [key, value] : section->items()) {
    if (!value.is_object()) continue;
    auto type = value.find("type");
    if (type != value.end() && *type == "sse")
      out.push_back(fmt::format("'{}': SSE is unsupported, migrate to streamable_http", key));
  }
  return out;
}

std::vector<ExtensionConfig> resolve_extensions_for_new_session(const std::vector<ExtensionConfig>* requested,
                                                                std::optional<std::vector<ExtensionConfig>> fallback) {
  std::vector<ExtensionConfig> candidates = requested  ? *requested
                                            : fallback ? std::move(*fallback)
                                                       : get_enabled_extensions();
  std::erase_if(candidates, [](const ExtensionConfig& c) { return !is_extension_available(c); });
  return candidates;
}

ConfigResult<void> set_extension(ExtensionEntry entry) {
  return set_extension_with_config(Config::global(), std::move(entry));
}

ConfigResult<void> set_extension_with_config(const Config& config, ExtensionEntry entry) {
  const std::string key = entry.config.key();
  const Json value = to_json(entry);
  return with_raw_extensions_mapping(config, [&](Mapping& raw, const ExtensionsMap&) { raw[key] = value; });
}

ConfigResult<void> remove_extension(std::string_view key) {
  return remove_extension_with_config(Config::global(), key);
}

ConfigResult<void> remove_extension_with_config(const Config& config, std::string_view key) {
  return with_raw_extensions_mapping(config, [&](Mapping& raw, const ExtensionsMap&) { raw.erase(std::string(key)); });
}

ConfigResult<bool> set_extension_enabled(std::string_view key, bool enabled) {
  return set_extension_enabled_with_config(Config::global(), key, enabled);
}

ConfigResult<bool> set_extension_enabled_with_config(const Config& config, std::string_view key, bool enabled) {
  bool found = false;
  NUVEX_TRY(with_raw_extensions_mapping(config, [&](Mapping& raw, const ExtensionsMap& parsed) {
    auto it = std::ranges::find(parsed, key, &ExtensionsMap::value_type::first);
    if (it == parsed.end()) return;
    found = true;
    raw[std::string(key)] = to_json(ExtensionEntry{enabled, it->second.config});
  }));
  return found;
}

ConfigResult<void> save_extension(const Config& config, ExtensionEntry entry) {
  const std::string key = entry.config.key();
  const Json value = to_json(entry);
  return edit_raw_extensions_mapping(config, [&](Mapping& raw, const ExtensionsMap&) {
    raw.erase(key);
    raw[key] = value;
    return true;
  });
}

ConfigResult<void> delete_extension(const Config& config, std::string_view key) {
  return edit_raw_extensions_mapping(
      config, [&](Mapping& raw, const ExtensionsMap&) { return raw.erase(std::string(key)) > 0; });
}

ConfigResult<bool> save_extension_enabled(const Config& config, std::string_view key, bool enabled) {
  bool found = false;
  NUVEX_TRY(edit_raw_extensions_mapping(config, [&](Mapping& raw, const ExtensionsMap& parsed) {
    auto it = std::ranges::find(parsed, key, &ExtensionsMap::value_type::first);
    if (it == parsed.end()) return false;
    found = true;
    raw[std::string(key)] = to_json(ExtensionEntry{enabled, it->second.config});
    return true;
  }));
  return found;
}

}  // namespace nuvex::config::extensions
