#include "store/config/providers_section.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace nuvex::config::providers {

namespace {

constexpr std::string_view kProvidersKey = "providers";
constexpr std::string_view kActiveProviderKey = "active_provider";
constexpr std::string_view kLegacyProviderKey = "NUVEX_PROVIDER";
constexpr std::string_view kLegacyModelKey = "NUVEX_MODEL";

// The section as a typed read: only a mapping will do, so that a text value
// holding a JSON object is still taken the way the store takes any setting.
struct Section {
  Json value;
};
base::Result<Section> from_json(Json& v, base::Tag<Section>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "a YAML mapping"));
  return Section{std::move(v)};
}

// The variable itself, before any settings file: even an empty value wins.
std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> read_text(const Config& config, std::string_view key) {
  auto value = config.get_param<std::string>(key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

Json section_to_json(const ProvidersMap& section) {
  Json out = Json::object();
  for (const auto& [name, entry] : section) out[name] = to_json(entry);
  return out;
}

}  // namespace

ProvidersMap parse_providers_map(Mapping raw) {
  ProvidersMap out;
  if (!raw.is_object()) return out;
  for (auto& [key, value] : raw.items()) {
    auto entry = base::read_json_value<ProviderEntry>(value);
    if (!entry) {
      base::log::warn("Skipping malformed provider config entry", {{"key", key}, {"value", entry.error().message()}});
      continue;
    }
    out.emplace_back(key, std::move(*entry));
  }
  return out;
}

std::optional<ProviderEntry> get_provider_entry(const Config& config, std::string_view name) {
  auto section = config.get_param<Section>(kProvidersKey);
  if (!section) return std::nullopt;
  for (auto& [key, entry] : parse_providers_map(std::move(section->value)))
    if (key == name) return std::move(entry);
  return std::nullopt;
}

namespace {

// Puts `entry` under `name` in the section, rewritten from its parsed form.
ConfigResult<void> store_entry(const Config& config, Mapping& values, std::string_view name,
                               const ProviderEntry& entry) {
  // Written by hand as something else, it still holds the user's
  // providers: a section of one entry must not take its place.
  if (auto problem = unreadable_section(config, values, kProvidersKey, "provider names to entries"))
    return std::unexpected(std::move(*problem));
  Json raw = Json::object();
  if (auto it = values.find(kProvidersKey); it != values.end() && it->is_object()) raw = std::move(*it);
  auto section = parse_providers_map(std::move(raw));
  auto existing = std::ranges::find(section, name, &ProvidersMap::value_type::first);
  if (existing != section.end()) existing->second = entry;
  else section.emplace_back(std::string(name), entry);
  values[kProvidersKey] = section_to_json(section);
  return {};
}

}  // namespace

ConfigResult<void> set_provider_entry(const Config& config, std::string_view name, const ProviderEntry& entry) {
  return config.update_settings([&](Mapping& values) -> ConfigResult<bool> {
    NUVEX_TRY(store_entry(config, values, name, entry));
    return true;
  });
}

std::optional<std::string> get_active_provider(const Config& config) {
  if (auto env = unicode_env("NUVEX_PROVIDER")) return env;
  if (auto active = read_text(config, kActiveProviderKey)) return active;
  return read_text(config, kLegacyProviderKey);
}

ConfigResult<void> set_active_provider(const Config& config, std::string_view name, std::string_view model) {
  // One change, so that a section refused leaves the active provider as it
  // was too.
  return config.update_settings([&](Mapping& values) -> ConfigResult<bool> {
    values[std::string(kActiveProviderKey)] = std::string(name);
    NUVEX_TRY(store_entry(config, values, name,
                          ProviderEntry{.enabled = true, .model = std::string(model), .configured = true}));
    return true;
  });
}

ConfigResult<void> clear_active_provider(const Config& config) {
  for (auto key : {kActiveProviderKey, kLegacyProviderKey, kLegacyModelKey}) {
    auto r = config.delete_param(key);
    if (!r && r.error().kind() != ConfigError::Kind::NotFound) return r;
  }
  return {};
}

std::optional<std::string> get_active_model(const Config& config) {
  if (auto env = unicode_env("NUVEX_MODEL")) return env;
  if (auto provider = get_active_provider(config)) {
    if (auto entry = get_provider_entry(config, *provider); entry && !entry->model.empty())
      return std::move(entry->model);
  }
  return read_text(config, kLegacyModelKey);
}

}  // namespace nuvex::config::providers

namespace nuvex::config {

ConfigResult<Mapping> Config::all_values() const {
  Mapping values = NUVEX_TRY(load());
  if (auto provider = providers::get_active_provider(*this)) values["NUVEX_PROVIDER"] = std::move(*provider);
  if (auto model = providers::get_active_model(*this)) values["NUVEX_MODEL"] = std::move(*model);
  return values;
}

}  // namespace nuvex::config
