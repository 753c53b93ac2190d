#include "core/recipe_deeplink/recipe_deeplink.hpp"

#include <optional>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "core/recipe/recipe_read.hpp"
#include "net/form_query.hpp"

namespace nuvex::recipe_deeplink {

namespace {

std::optional<recipe::Recipe> recipe_from_payload(std::string_view payload, base::Base64Variant variant) {
  const auto bytes = base::base64_decode(payload, variant);
  if (!bytes || !base::is_valid_utf8(*bytes)) return std::nullopt;
  auto parsed = recipe::read_recipe_json_text(*bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

base::Result<std::string> encode(const recipe::Recipe& recipe) {
  const std::string json = NUVEX_TRY(base::to_compact_strict(recipe::to_json(recipe)));
  return base::base64_encode(json, base::Base64Variant::url_safe_no_pad);
}

base::Expected<recipe::Recipe, DecodeError> decode(std::string_view text) {
  if (auto direct = recipe_from_payload(text, base::Base64Variant::url_safe_no_pad)) return std::move(*direct);
  // Only "%XX" is decoded: a "+" stays, since a Base64 payload holds it as itself.
  const std::string unescaped = net::percent_decode(text);
  if (base::is_valid_utf8(unescaped)) {
    if (auto standard = recipe_from_payload(unescaped, base::Base64Variant::standard)) return std::move(*standard);
  }
  return std::unexpected(DecodeError{});
}

}  // namespace nuvex::recipe_deeplink
