#include "core/recipe_deeplink/recipe_deeplink.hpp"

namespace nuvex::recipe_deeplink {

base::Result<std::string> encode(const recipe::Recipe&) { return base::fail("not built yet"); }

base::Expected<recipe::Recipe, DecodeError> decode(std::string_view) { return std::unexpected(DecodeError{}); }

}  // namespace nuvex::recipe_deeplink
