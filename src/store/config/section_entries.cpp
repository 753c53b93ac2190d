#include "store/config/section_entries.hpp"

namespace nuvex::config {

Json to_json(const ExtensionEntry& entry) {
  Json out = Json::object();
  out["enabled"] = entry.enabled;
  Json config = to_json(entry.config);
  for (auto& [key, value] : config.items()) out[key] = std::move(value);
  return out;
}

base::Result<ExtensionEntry> from_json(Json& v, base::Tag<ExtensionEntry>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct ExtensionEntry"));
  const bool enabled = NUVEX_TRY(base::read_required_bool(base::find_member(v, "enabled"), "enabled"));
  // The configuration sees every key the entry does not claim for itself.
  v.erase("enabled");
  auto config = NUVEX_TRY(from_json(v, base::Tag<ExtensionConfig>{}));
  return ExtensionEntry{enabled, std::move(config)};
}

}  // namespace nuvex::config

namespace nuvex::config::providers {

Json to_json(const ProviderEntry& entry) {
  Json out = Json::object();
  out["enabled"] = entry.enabled;
  out["model"] = entry.model;
  out["configured"] = entry.configured;
  return out;
}

base::Result<ProviderEntry> from_json(Json& v, base::Tag<ProviderEntry>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct ProviderEntry"));
  ProviderEntry e;
  e.enabled = NUVEX_TRY(base::read_flag(base::find_member(v, "enabled")));
  if (Json* model = base::find_member(v, "model")) e.model = NUVEX_TRY(base::take_string(*model));
  e.configured = NUVEX_TRY(base::read_flag(base::find_member(v, "configured")));
  return e;
}

}  // namespace nuvex::config::providers
