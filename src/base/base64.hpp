#pragma once

#include <optional>
#include <string>
#include <string_view>

// Base64 (RFC 4648). Decoding is strict: characters outside the alphabet,
// white space, misplaced or missing padding and non-zero unused trailing bits
// are all refused, so a text decodes only when it is exactly what encoding its
// result would give.
namespace nuvex::base {

enum class Base64Variant {
  standard,         // "+/" with "=" padding
  url_safe,         // "-_" with "=" padding
  url_safe_no_pad,  // "-_" without padding
};

std::string base64_encode(std::string_view data, Base64Variant variant = Base64Variant::standard);
std::optional<std::string> base64_decode(std::string_view text, Base64Variant variant = Base64Variant::standard);
// Decodes `text` into its own storage, for a text not needed afterwards (a
// recording's base64 is a third larger than the recording). False when it
// does not decode; `text` is then left unspecified.
bool base64_decode_in_place(std::string& text, Base64Variant variant = Base64Variant::standard);

}  // namespace nuvex::base
