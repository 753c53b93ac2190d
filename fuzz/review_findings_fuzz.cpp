// A review child's answer, written by a model: it reads as findings or is
// refused with the "parse check JSON: " line quoting at most 500 bytes (and
// the ellipsis), and every finding read prints as one line of JSON.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/commands/review/findings.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex::cli::review;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto findings = parse_findings(text);
  if (!findings) {
    const std::string& message = findings.error().message();
    NUVEX_FUZZ_CHECK(message.starts_with("parse check JSON: "), message);
    NUVEX_FUZZ_CHECK(message.size() <= std::string_view("parse check JSON: ").size() + 500 + 3, message);
    return 0;
  }
  for (auto& raw : *findings) {
    const Finding finding = attribute_main_finding(std::move(raw), "a.txt");
    Severity::parse(finding.severity);
    NUVEX_FUZZ_CHECK(finding_line(finding).has_value(), finding.summary);
  }
  return 0;
}
