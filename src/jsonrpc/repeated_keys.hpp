#pragma once

// Reading a message text that the strict reader refused because an object
// in it gives a key twice. Such a text is JSON all the same, and its sender
// waits for an answer that only its id and method can route: whoever
// answers needs what can still be read of it, and where the repeat sits.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace nuvex::jsonrpc {

struct RepeatedKeyMessage {
  base::Json message;  // a repeated key holds its last value
  // The first repeat: the member of the message that holds it ("params",
  // say), empty when the message's own keys repeat, and the key itself.
  std::string member;
  std::string key;
};

// None when the text is not JSON even with keys repeated (a syntax error,
// nesting deeper than base::kMaxJsonDepth) or when no key repeats.
std::optional<RepeatedKeyMessage> read_with_repeated_keys(std::string_view text);

}  // namespace nuvex::jsonrpc
