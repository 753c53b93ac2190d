#pragma once

// The entry records of the "extensions" and "providers" sections of the
// settings files.

#include <string>

#include "base/record.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::config {

// One entry of "extensions": the `enabled` flag beside the flattened
// configuration, in one mapping with `enabled` first.
struct ExtensionEntry {
  bool enabled = false;
  ExtensionConfig config;
  bool operator==(const ExtensionEntry&) const = default;
};

Json to_json(const ExtensionEntry& entry);
// `enabled` must be a boolean; every other key goes to the configuration.
base::Result<ExtensionEntry> from_json(Json& v, base::Tag<ExtensionEntry>);

}  // namespace nuvex::config

namespace nuvex::config::providers {

// One entry of "providers". Not to be confused with the provider registry's
// entry of the same name.
struct ProviderEntry {
  bool enabled = false;
  std::string model;  // empty: no model chosen
  bool configured = false;
  bool operator==(const ProviderEntry&) const = default;
};

Json to_json(const ProviderEntry& entry);
// Missing keys take their defaults; a value of the wrong kind fails the read.
base::Result<ProviderEntry> from_json(Json& v, base::Tag<ProviderEntry>);

}  // namespace nuvex::config::providers
