// The media tool's numeric arguments: any text is taken or refused without a
// fault, a taken value is finite and within the range asked for, and the
// shortest text of that value reads back to the same value.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_fail.hpp"
#include "media_tool/number.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [lo, hi] : {std::pair{1.0, 86400.0}, {1.0, 100.0}, {10.0, 600.0}, {1.0, 288.0}}) {
    auto value = vestrel::number(text, lo, hi);
    if (!value) {
      NUVEX_FUZZ_CHECK(value.error().description == "Invalid numeric bound", "refusal text");
      continue;
    }
    NUVEX_FUZZ_CHECK(std::isfinite(*value) && *value >= lo && *value <= hi, "value within range");
    char buf[64];
    const auto end = std::to_chars(buf, buf + sizeof buf, *value).ptr;
    auto again = vestrel::number(std::string_view(buf, static_cast<std::size_t>(end - buf)), lo, hi);
    NUVEX_FUZZ_CHECK(again && *again == *value, "shortest text reads back");
  }
  return 0;
}
