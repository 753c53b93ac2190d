// The readers of the local agent programs' output, one line of the input at a
// time: whatever a program prints, reading it never fails, and a question the
// claude reader accepts always carries an object as its input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"
#include "providers/claude_code/control.hpp"
#include "providers/claude_code/stream_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  providers::claude_code::StreamJsonReader claude;
  while (!input.empty()) {
    const auto nl = input.find('\n');
    const auto line = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

    const auto read = claude.read(line);
    using Kind = providers::claude_code::StreamLine::Kind;
    if (read.kind == Kind::Question && !read.input.is_object()) std::abort();
    if (read.kind == Kind::Text && read.text.empty()) std::abort();
    if (auto value = base::parse_json(line); value)
      (void)providers::claude_code::extract_model_aliases(*value);
  }
  return 0;
}
