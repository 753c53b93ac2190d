// RFC 3339 date-times as peers and stored records write them: a time that
// reads must write as text that reads back to the same second.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  using std::chrono::floor;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)base::parse_rfc3339_seconds(text);
  auto t = base::parse_rfc3339(text);
  if (!t) return 0;
  const std::string whole = base::format_rfc3339(*t);
  auto again = base::parse_rfc3339(whole);
  NUVEX_FUZZ_CHECK(again && *again == floor<seconds>(*t), whole);
  const std::string millis = base::format_rfc3339_millis(*t);
  auto precise = base::parse_rfc3339(millis);
  NUVEX_FUZZ_CHECK(precise && *precise == floor<milliseconds>(*t), millis);
  auto as_seconds = base::parse_rfc3339_seconds(whole);
  NUVEX_FUZZ_CHECK(as_seconds && *as_seconds == floor<seconds>(*t), whole);
  return 0;
}
