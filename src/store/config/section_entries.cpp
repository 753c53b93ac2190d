#include "store/config/section_entries.hpp"

#include "base/record_codec.hpp"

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

namespace {

constexpr auto kProviderEntryFields =
    base::codec::record<ProviderEntry>("ProviderEntry", base::codec::defaulted("enabled", &ProviderEntry::enabled),
                                       base::codec::defaulted("model", &ProviderEntry::model),
                                       base::codec::defaulted("configured", &ProviderEntry::configured))
        .objects_only()
        .in_table_order();

}  // namespace

Json to_json(const ProviderEntry& entry) { return base::codec::write(kProviderEntryFields, entry); }

base::Result<ProviderEntry> from_json(Json& v, base::Tag<ProviderEntry>) {
  return base::codec::read(kProviderEntryFields, v);
}

}  // namespace nuvex::config::providers
