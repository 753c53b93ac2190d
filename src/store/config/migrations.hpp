#pragma once

// Rewrites that bring one settings mapping (the top level of a settings file)
// up to the current shape. They touch only the mapping they are given, never
// fail, and report whether they changed it, so running them again on their
// own output changes nothing.

#include "base/json.hpp"

namespace nuvex::config {

// The top level of a settings file (the same alias as in config.hpp).
using Mapping = base::Json;

// Gives every platform extension an up-to-date entry under "extensions".
bool migrate_platform_extensions(Mapping& config);

// Turns NUVEX_PROVIDER, NUVEX_MODEL and the "<name>_configured" keys into a
// "providers" section and "active_provider". Meant for mappings that have no
// "providers" key yet.
bool migrate_provider_config(Mapping& config);

// Once there is a "providers" section: drops every key ending in
// "_configured", and NUVEX_PROVIDER and NUVEX_MODEL after carrying what they
// say into the section (the provider becomes "active_provider", the model
// that provider's entry's model). A NUVEX_MODEL that has no entry to go to
// (no text "active_provider", or an entry that is not a mapping) stays, and
// so does a legacy key that is not text. Without the section nothing changes.
bool cleanup_legacy_provider_keys(Mapping& config);

// The whole sequence applied to the user file when it is loaded for a write:
// the platform extensions (unless "extensions" holds something other than a
// mapping, which stays as written), then the provider migration while there
// is no "providers" section, then the clean-up. True when the mapping changed and
// should be saved.
bool run_write_migrations(Mapping& config);

}  // namespace nuvex::config
