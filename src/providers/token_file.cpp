#include "providers/token_file.hpp"

#include <string_view>

#include "base/time.hpp"

namespace nuvex::providers {

std::string token_file_instant(std::chrono::system_clock::time_point t) {
  std::string text = base::format_rfc3339_utc_offset(t);
  constexpr std::string_view kOffset = "+00:00";
  if (text.ends_with(kOffset)) text.replace(text.size() - kOffset.size(), kOffset.size(), "Z");
  return text;
}

}  // namespace nuvex::providers
