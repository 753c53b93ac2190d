#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace nuvex::base {
class CancellationToken;
}

namespace nuvex::conversation {

// Removes the invisible Tags block (U+E0000..U+E007F), which can smuggle
// instructions to a model past a human reader.
std::string strip_unicode_tags(std::string_view text);

// Brings text to Unicode Normalization Form C, so that canonically equal
// texts are equal bytes, then applies `strip_unicode_tags`. Runs on every
// message text that enters the system; ill-formed UTF-8 comes out with U+FFFD
// in place of each bad sequence.
std::string sanitize_unicode_tags(std::string_view text);

// At most `max_chars` characters: longer text keeps its first max_chars - 3
// characters and gains "...".
std::string safe_truncate(std::string_view text, std::size_t max_chars);

// Splits a command line into arguments with shell-like double and single
// quotes but no escapes (a backslash is an ordinary character).
base::Result<std::vector<std::string>> split_command_args(std::string_view line);

// Lower-case hexadecimal, two digits per byte.
std::string bytes_to_hex(std::span<const std::uint8_t> bytes);

// The "model" member of a reply when it is a string, else "Unknown".
std::string get_model(const nlohmann::ordered_json& reply);

// False without a token.
bool is_token_cancelled(const base::CancellationToken* token);

}  // namespace nuvex::conversation
