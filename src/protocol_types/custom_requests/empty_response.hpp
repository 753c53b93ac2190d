#pragma once

// The result of every custom method that has nothing to return: `{}`.

#include "base/record.hpp"
#include "protocol_types/custom_requests/wire.hpp"

namespace nuvex::protocol_types {

using base::Json;

struct EmptyResponse {
  bool operator==(const EmptyResponse&) const = default;
};

// Read from any object (its keys ignored) or an empty array.
NUVEX_WIRE_RECORD(EmptyResponse);

}  // namespace nuvex::protocol_types
