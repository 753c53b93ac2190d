#pragma once

// The process-wide table of in-process (platform) extensions, keyed by
// extension key. The configuration store needs only each row's descriptive
// fields; the rows' client factories belong to the platform extensions
// themselves and join this table when those exist.

#include <string>
#include <unordered_map>

namespace nuvex::config {

struct PlatformExtensionDef {
  std::string name;  // equal to its key in the table
  std::string display_name;
  std::string description;
  bool default_enabled = false;  // a new settings entry for it starts switched on
  bool hidden = false;           // kept out of the lists of extensions that can be added
  // Its tools are offered to the model under their bare names, without the
  // extension's key in front.
  bool unprefixed = false;
};

using PlatformExtensionMap = std::unordered_map<std::string, PlatformExtensionDef>;

// Built on first use and never changed afterwards; iteration order is
// unspecified, so readers that present rows sort them.
//   PLATFORM_EXTENSIONS->find(key), for (auto& [key, def] : *PLATFORM_EXTENSIONS)
struct PlatformExtensionTable {
  const PlatformExtensionMap& operator*() const;
  const PlatformExtensionMap* operator->() const { return &**this; }
};
inline constexpr PlatformExtensionTable PLATFORM_EXTENSIONS{};

}  // namespace nuvex::config
