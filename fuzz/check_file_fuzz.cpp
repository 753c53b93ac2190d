// Review check files, as users and repositories write them: any text reads
// or fails with a message, CRLF line ends read exactly like LF ones, and a
// read check always has a name and carries its kind to source listings.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/checks/checks.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto check = checks::Check::parse(text, "/repo/.agents/checks/fuzz.md");

  std::string lf(text);
  for (std::size_t at = 0; (at = lf.find("\r\n", at)) != std::string::npos;) lf.erase(at, 1);
  auto again = checks::Check::parse(lf, "/repo/.agents/checks/fuzz.md");
  NUVEX_FUZZ_CHECK(check.has_value() == again.has_value(), text);
  if (!check) {
    NUVEX_FUZZ_CHECK(again.error().message() == check.error().message(), text);
    return 0;
  }
  NUVEX_FUZZ_CHECK(*again == *check, text);
  NUVEX_FUZZ_CHECK(!check->name.empty(), text);
  const auto entry = check->to_source_entry(false);
  NUVEX_FUZZ_CHECK(entry.properties.at("kind") == "check", text);
  return 0;
}
