#pragma once

// A record that carries nothing but `_meta`: the answer of every request that
// returns nothing, and a capability declared by its mere presence.

#include <optional>

#include "base/json.hpp"
#include "base/record.hpp"

namespace nuvex::acp_sdk {

using base::Json;
using base::Result;
using base::Tag;

struct Empty {
  std::optional<Json> meta;  // "_meta"
  bool operator==(const Empty&) const = default;
};

Json to_json(const Empty& v);
Result<Empty> from_json(Json& v, Tag<Empty>);

}  // namespace nuvex::acp_sdk
