#include "provider_types/anthropic_errors.hpp"

#include <algorithm>
#include <string>

namespace nuvex::provider_types {

bool is_thinking_signature_error(std::string_view error_text) {
  std::string text(error_text);
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  return text.contains("thinking") &&
         (text.contains("signature") || text.contains("cannot be modified") || text.contains("block_binding"));
}

}  // namespace nuvex::provider_types
