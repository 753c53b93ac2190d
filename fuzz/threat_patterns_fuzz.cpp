// A shell command a model wrote, scanned by the threat patterns: every hit is
// a non-empty span of the (repaired) text holding its matched text, and the
// hits come riskiest first, then by position.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "core/security/patterns.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string text = base::to_valid_utf8(raw);
  const auto hits = security::PatternMatcher().scan_for_patterns(raw);
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const auto& h = hits[i];
    NUVEX_FUZZ_CHECK(h.start < h.end && h.end <= text.size(), raw);
    NUVEX_FUZZ_CHECK(text.compare(h.start, h.end - h.start, h.matched_text) == 0, raw);
    if (i > 0) {
      const auto& p = hits[i - 1];
      NUVEX_FUZZ_CHECK(p.threat.risk_level > h.threat.risk_level ||
                           (p.threat.risk_level == h.threat.risk_level && p.start <= h.start),
                       raw);
    }
  }
  return 0;
}
