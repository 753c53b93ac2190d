#pragma once

// Shared by the readers of this folder: unions whose alternatives are told
// apart by something other than one tag on every alternative.

#include <string_view>

#include "base/json.hpp"

namespace nuvex::acp_sdk::detail {

// `body` (an object) with `key: tag` put in front.
base::Json with_tag(std::string_view key, std::string_view tag, base::Json body);

// The text of the member `key` of an object, or nullptr when `v` is not an
// object or has no string there.
const std::string* tag_text(base::Json& v, std::string_view key);

}  // namespace nuvex::acp_sdk::detail
