#pragma once

// A whole recipe as a text that fits into a link: its compact JSON form in
// URL-safe Base64 without padding, so it needs no further escaping. Decoding
// also takes a payload in standard Base64 that was percent-encoded for a URL.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/expected.hpp"
#include "core/recipe/recipe.hpp"

namespace nuvex::recipe_deeplink {

// Why a text did not decode is not kept: a link is either a recipe or not.
struct DecodeError {
  std::string message() const { return "Failed to decode recipe deeplink"; }
};

base::Result<std::string> encode(const recipe::Recipe& recipe);
base::Expected<recipe::Recipe, DecodeError> decode(std::string_view text);

}  // namespace nuvex::recipe_deeplink
