#pragma once

// Records of other subsystems that the settings store reads and writes as
// whole settings: the plugin switches ("plugins"). Only the fields the store
// relies on are here.

#include "base/record.hpp"

namespace nuvex::config {

using base::Json;
using base::Result;
using base::Tag;

// One plugin's switch in the "plugins" setting (a map keyed by the plugin
// directory's path).
struct PluginConfigEntry {
  bool enabled = false;
  bool operator==(const PluginConfigEntry&) const = default;
};
Json to_json(const PluginConfigEntry&);
Result<PluginConfigEntry> from_json(Json&, Tag<PluginConfigEntry>);

}  // namespace nuvex::config
