#pragma once

// The result of every custom method that has nothing to return: `{}`.

#include "base/record.hpp"

namespace nuvex::protocol_types {

using base::Json;

struct EmptyResponse {
  bool operator==(const EmptyResponse&) const = default;
};

Json to_json(const EmptyResponse& record);
// Any object (its keys ignored) or an empty array.
base::Result<EmptyResponse> from_json(Json& v, base::Tag<EmptyResponse>);

}  // namespace nuvex::protocol_types
