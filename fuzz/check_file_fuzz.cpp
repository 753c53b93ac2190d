// Review check files, as users and repositories write them: any text reads
// or fails with a message, CRLF line ends read exactly like LF ones, and a
// read check always has a name and carries its kind to source listings.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/checks/checks.hpp"
#include "fuzz_check.hpp"

namespace {

// The lines of `text` with LF ends. A line of an LF text cannot end in a
// carriage return, which would make its end a CRLF, so every carriage return
// before a line feed goes, however many there are ("\r\r\n" included).
std::string lf_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\n')
      while (!out.empty() && out.back() == '\r') out.pop_back();
    out += c;
  }
  return out;
}

// The same lines with CRLF ends.
std::string crlf_lines(std::string_view lf) {
  std::string out;
  out.reserve(lf.size() * 2);
  for (const char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string path = "/repo/.agents/checks/fuzz.md";
  if (auto check = checks::Check::parse(text, path)) {
    NUVEX_FUZZ_CHECK(!check->name.empty(), text);
    const auto entry = check->to_source_entry(false);
    NUVEX_FUZZ_CHECK(entry.properties.at("kind") == "check", text);
  }

  // Like is compared with like: one text with LF ends, and the same lines
  // with CRLF ends.
  const std::string lf = lf_lines(text);
  auto from_lf = checks::Check::parse(lf, path);
  auto from_crlf = checks::Check::parse(crlf_lines(lf), path);
  NUVEX_FUZZ_CHECK(from_lf.has_value() == from_crlf.has_value(), text);
  if (!from_lf) {
    NUVEX_FUZZ_CHECK(from_crlf.error().message() == from_lf.error().message(), text);
    return 0;
  }
  NUVEX_FUZZ_CHECK(*from_crlf == *from_lf, text);
  return 0;
}
