// The streamed reply on screen: the same Markdown printed whole, or pushed
// through the streaming buffer cut as the input says or byte by byte, shows
// the same characters in the same styles, on a pipe and on terminals.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/session/output/markdown.hpp"
#include "cli/session/output/markdown_buffer.hpp"
#include "fuzz_check.hpp"

namespace {

using nuvex::cli::output::CodeBlockLimits;
using nuvex::cli::output::MarkdownBuffer;
using nuvex::cli::output::MarkdownTarget;
using nuvex::cli::output::Theme;

// The Ansi theme reads no settings.
constexpr Theme kTheme = Theme::Ansi;

// Every character with the SGR style in force, runs of one style marked once.
std::string screen(std::string_view bytes) {
  std::string out;
  std::string style;
  std::string shown;
  for (std::size_t i = 0; i < bytes.size();) {
    if (bytes.substr(i).starts_with("\x1b[")) {
      std::size_t m = bytes.find('m', i);
      NUVEX_FUZZ_CHECK(m != std::string_view::npos, bytes);
      std::string params(bytes.substr(i + 2, m - i - 2));
      style = params == "0" ? "" : params;
      i = m + 1;
      continue;
    }
    if (style != shown) {
      out += "<" + style + ">";
      shown = style;
    }
    out += bytes[i++];
  }
  return out;
}

std::string streamed(const std::vector<std::string_view>& chunks, const MarkdownTarget& target) {
  MarkdownBuffer buffer(CodeBlockLimits{std::nullopt, 20});
  std::string out;
  for (std::string_view chunk : chunks) out += render_streamed(buffer, chunk, kTheme, target);
  return out + render_rest(buffer, kTheme, target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = nuvex::fuzz::cut_input(data, size);
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < input.body.size(); ++i) bytes.push_back(input.body.substr(i, 1));
  for (const MarkdownTarget& target :
       {MarkdownTarget{false, false}, MarkdownTarget{true, false}, MarkdownTarget{true, true}}) {
    const std::string whole = screen(render_markdown(input.body, kTheme, target));
    NUVEX_FUZZ_CHECK(screen(streamed(input.chunks, target)) == whole, whole);
    NUVEX_FUZZ_CHECK(screen(streamed(bytes, target)) == whole, whole);
  }
  return 0;
}
