// What a hint file and a tool call's command hand the hints module: the
// reference search must name spans of the text that start with "@" and hold
// the path, in order and apart, and the word splitter must not crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/shell_words.hpp"
#include "core/hints/import_files.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t previous_end = 0;
  for (const auto& ref : hints::import_files::find_file_references(text)) {
    NUVEX_FUZZ_CHECK(ref.start >= previous_end && ref.start < ref.end && ref.end <= text.size(), text);
    NUVEX_FUZZ_CHECK(text[ref.start] == '@', text);
    NUVEX_FUZZ_CHECK(text.substr(ref.start + 1, ref.end - ref.start - 1) == ref.path.native(), text);
    previous_end = ref.end;
  }
  (void)base::split_shell_words(text, {.comments = true});
  (void)base::split_shell_words(text, {.carriage_return_is_blank = true});
  return 0;
}
