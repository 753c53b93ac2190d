#include "core/context_management/compaction_notices.hpp"

#include <cstdint>
#include <limits>

#include "base/sentence.hpp"

namespace nuvex::context_management {

std::string auto_compact_threshold_notice(double threshold) {
  const double percent = threshold * 100;
  std::uint32_t shown = 0;
  if (percent >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    shown = std::numeric_limits<std::uint32_t>::max();
  } else if (percent > 0) {  // false for NaN
    shown = static_cast<std::uint32_t>(percent);
  }
  return "Exceeded auto-compact threshold of " + std::to_string(shown) + "%. Performing auto-compaction...";
}

std::string compaction_failed_text(std::string_view error) {
  return "Ran into this error trying to compact: " + base::as_sentence(error) +
         "\n\nPlease try again or create a new session";
}

}  // namespace nuvex::context_management
