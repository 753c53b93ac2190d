#pragma once

// A recipe's own reading of its `extensions` entries. An entry is the
// extension configuration of the settings file with two differences: its
// description may be left out or null (it becomes empty), and a stdio entry
// takes its variables only under `envs`, skipping `env` like any unknown key.
// Each entry becomes an `ExtensionConfig` at once.
//
// Entries are tagged by `type`, so they are read whole with every value of
// its own type, whatever form the recipe came in: a number is never a name.

#include <cstddef>
#include <optional>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::recipe {

struct ExtensionEntryFailure {
  base::Error error;
  // The failure is about the `type` value rather than the entry as a whole.
  bool at_type = false;
};

// One entry: the tag picks the kind ("stdio", "builtin", "platform",
// "streamable_http"), the other keys are read in document order and unknown
// ones skipped, then the first missing required key in declared order is
// refused. Disallowed `envs` names are dropped with a warning.
base::Expected<config::ExtensionConfig, ExtensionEntryFailure> read_recipe_extension_entry(const base::Json& item);

// The value of a recipe's `extensions` key: null or absent (nullptr) gives no
// list, a sequence one configuration per item, the first bad item fails it.
base::Result<std::optional<std::vector<config::ExtensionConfig>>> deserialize_recipe_extensions(
    const base::Json* value);

}  // namespace nuvex::recipe
