#pragma once

// How a provider is set up (its fields, aliases, documentation link and
// connect query). The full catalog defines its content; until then it
// is carried through provider descriptors unread.

#include "base/json.hpp"

namespace nuvex::canonical {

struct ProviderSetupMetadata {
  base::Json data = base::Json::object();
  bool operator==(const ProviderSetupMetadata&) const = default;
};

}  // namespace nuvex::canonical
