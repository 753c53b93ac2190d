#include "store/config/external_records.hpp"

#include "base/record_codec.hpp"

namespace nuvex::config {

namespace {

namespace codec = base::codec;

// Settings files are edited by hand, so each record reports the first failing
// field of its table whatever the order of the entry.
constexpr auto kPluginFields =
    codec::record<PluginConfigEntry>("PluginConfigEntry", codec::required("enabled", &PluginConfigEntry::enabled))
        .objects_only()
        .in_table_order();

}  // namespace

Json to_json(const PluginConfigEntry& e) { return codec::write(kPluginFields, e); }
Result<PluginConfigEntry> from_json(Json& v, Tag<PluginConfigEntry>) { return codec::read(kPluginFields, v); }

}  // namespace nuvex::config
