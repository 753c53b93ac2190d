#include "store/config/migrations.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "store/config/platform_extensions_table.hpp"
#include "store/config/section_entries.hpp"

namespace nuvex::config {

namespace {

constexpr std::string_view kConfiguredSuffix = "_configured";

std::optional<std::string> text_value(const Mapping& config, std::string_view key) {
  auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An entry is current when it already shows the definition's description and
// display name; the user's own choices (enabled, tool filter, ...) don't count.
bool is_up_to_date(const ExtensionConfig& config, const PlatformExtensionDef& def) {
  auto matches = [&](const auto& c) { return c.description == def.description && c.display_name == def.display_name; };
  if (auto* b = config.as<ExtensionConfig::Builtin>()) return matches(*b);
  if (auto* p = config.as<ExtensionConfig::Platform>()) return matches(*p);
  return false;
}

ExtensionEntry rebuilt_entry(const PlatformExtensionDef& def, const Json* existing,
                             const std::optional<ExtensionEntry>& parsed) {
  bool enabled = def.default_enabled;
  if (existing && existing->is_object()) {
    auto flag = existing->find("enabled");
    if (flag != existing->end() && flag->is_boolean()) enabled = flag->get<bool>();
  }
  const ExtensionConfig* old = parsed ? &parsed->config : nullptr;
  if (auto* b = old ? old->as<ExtensionConfig::Builtin>() : nullptr) {
    return {enabled, ExtensionConfig::Builtin{def.name, def.description, def.display_name, std::nullopt, true,
                                              b->available_tools}};
  }
  auto* p = old ? old->as<ExtensionConfig::Platform>() : nullptr;
  return {enabled, ExtensionConfig::Platform{def.name, def.description, def.display_name, true,
                                             p ? p->available_tools : std::vector<std::string>{}}};
}

// Top-level keys are removed in place so that the rest keep their order.
bool erase_keys(Mapping& config, const std::vector<std::string>& keys) {
  bool changed = false;
  for (const auto& key : keys) changed |= config.erase(key) > 0;
  return changed;
}

}  // namespace

bool migrate_platform_extensions(Mapping& config) {
  if (config.is_null()) config = Json::object();
  if (!config.is_object()) return false;
  auto section = config.find("extensions");
  Json working = section != config.end() && section->is_object() ? *section : Json::object();

  bool changed = false;
  for (const auto& [key, def] : *PLATFORM_EXTENSIONS) {
    const Json* existing = base::find_member(working, key);
    std::optional<ExtensionEntry> parsed;
    if (existing) {
      if (auto entry = base::read_json_value<ExtensionEntry>(*existing)) parsed = std::move(*entry);
    }
    if (parsed && is_up_to_date(parsed->config, def)) continue;
    working[key] = to_json(rebuilt_entry(def, existing, parsed));
    changed = true;
  }
  if (changed) config["extensions"] = std::move(working);
  return changed;
}

bool migrate_provider_config(Mapping& config) {
  if (!config.is_object()) return false;
  const auto legacy_provider = text_value(config, "NUVEX_PROVIDER");
  const std::string legacy_model = text_value(config, "NUVEX_MODEL").value_or("");

  std::vector<std::string> names;
  for (const auto& [key, value] : config.items()) {
    if (key.ends_with(kConfiguredSuffix)) names.push_back(key.substr(0, key.size() - kConfiguredSuffix.size()));
  }
  if (legacy_provider && std::ranges::find(names, *legacy_provider) == names.end()) names.push_back(*legacy_provider);
  if (names.empty()) return false;

  Json providers = Json::object();
  for (const auto& name : names) {
    const bool is_legacy = legacy_provider && name == *legacy_provider;
    providers[name] = to_json(providers::ProviderEntry{true, is_legacy ? legacy_model : std::string(), true});
  }
  config["providers"] = std::move(providers);
  if (legacy_provider) config["active_provider"] = *legacy_provider;

  std::vector<std::string> legacy_keys = {"NUVEX_PROVIDER", "NUVEX_MODEL"};
  for (const auto& name : names) legacy_keys.push_back(name + std::string(kConfiguredSuffix));
  erase_keys(config, legacy_keys);
  return true;
}

bool cleanup_legacy_provider_keys(Mapping& config) {
  if (!config.is_object() || !config.contains("providers")) return false;
  // Every save removes these keys once the section exists, so one that is
  // still here was written since: it is the user's latest word and goes into
  // the section before its key goes.
  std::vector<std::string> legacy_keys;
  if (auto provider = text_value(config, "NUVEX_PROVIDER")) {
    config["active_provider"] = std::move(*provider);
    legacy_keys.emplace_back("NUVEX_PROVIDER");
  }
  if (auto model = text_value(config, "NUVEX_MODEL")) {
    const auto active = text_value(config, "active_provider");
    Json& section = config["providers"];
    if (active && section.is_object()) {
      Json* entry = base::find_member(section, *active);
      if (!entry) {
        section[*active] = to_json(providers::ProviderEntry{true, std::move(*model), true});
        legacy_keys.emplace_back("NUVEX_MODEL");
      } else if (entry->is_object()) {
        (*entry)["model"] = std::move(*model);
        legacy_keys.emplace_back("NUVEX_MODEL");
      }
    }
    // With no active provider of this file's own, or an entry that is not a
    // mapping, the model has nowhere to go: its key stays, read as the
    // fallback it always was.
  }
  for (const auto& [key, value] : config.items()) {
    if (key.ends_with(kConfiguredSuffix)) legacy_keys.push_back(key);
  }
  // Whatever was carried went with the removal of its key.
  return erase_keys(config, legacy_keys);
}

bool run_write_migrations(Mapping& config) {
  // An "extensions" value that is no mapping is the user's to mend: reads
  // see the platform entries in its place, but the file keeps what it holds.
  const auto section = config.is_object() ? config.find("extensions") : config.end();
  const bool unreadable_section =
      config.is_object() && section != config.end() && !section->is_object() && !section->is_null();
  bool changed = !unreadable_section && migrate_platform_extensions(config);
  if (!config.contains("providers")) changed |= migrate_provider_config(config);
  changed |= cleanup_legacy_provider_keys(config);
  return changed;
}

}  // namespace nuvex::config
