// The AWS config and credentials file reader: any text is either refused
// with a message naming its line or read into sections whose values are
// single lines.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "aws/config_files.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto kind : {aws::FileKind::Config, aws::FileKind::Credentials}) {
    aws::ProfileFiles files;
    auto parsed = aws::parse_profile_file(text, kind, "f", files);
    if (!parsed) {
      NUVEX_FUZZ_CHECK(parsed.error().message().starts_with("f:"), parsed.error().message());
      continue;
    }
    for (const auto* group : {&files.profiles, &files.sso_sessions})
      for (const auto& [name, section] : *group)
        for (const auto& [key, value] : section) NUVEX_FUZZ_CHECK(value.find('\n') == std::string::npos, key);
  }
  return 0;
}
