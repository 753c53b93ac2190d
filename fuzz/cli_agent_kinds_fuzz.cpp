// The readers of the codex, cursor-agent and gemini programs' output and
// cursor-agent's model listing: whatever the programs print, a reply is
// either an error or a text that is not empty (codex), the first result line
// decides (cursor-agent), a piece of gemini text is never empty, and every
// listed model name is one the listing rules admit, listed once, with "auto"
// among them.
//
// Input: one byte choosing the reader (bits 0-1), then the output, cut into
// lines at line feeds.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "providers/codex_format.hpp"
#include "providers/cursor_agent_format.hpp"
#include "providers/gemini_cli_format.hpp"

namespace {

using namespace nuvex::providers;

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = nuvex::base::trim_white_space(text.substr(0, end));
    if (!line.empty()) lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

void check_codex(std::string_view output) {
  const auto lines = lines_of(output);
  const auto events = codex::read_events(lines);
  const auto reply = codex::reply_text(lines, events);
  if (reply) NUVEX_FUZZ_CHECK(!reply->empty(), output);
  const auto usage = events.usage();
  NUVEX_FUZZ_CHECK(usage.total_tokens.has_value() == (usage.input_tokens && usage.output_tokens), output);
  NUVEX_FUZZ_CHECK(codex::reply_text(lines, codex::read_events(lines)) == reply, output);
}

void check_cursor(std::string_view output) {
  const auto lines = lines_of(output);
  const auto text = cursor_agent::reply_text(lines);
  NUVEX_FUZZ_CHECK(cursor_agent::reply_text(lines) == text, output);
  // A result line after the output decides only when the output had none.
  auto longer = lines;
  longer.emplace_back(R"({"type":"result","result":"appended"})");
  const auto after = cursor_agent::reply_text(longer);
  NUVEX_FUZZ_CHECK(after == text || after == "appended", output);
}

void check_listing(std::string_view output) {
  const auto models = cursor_agent::parse_cursor_agent_models_output(output);
  const std::set<std::string> unique(models.begin(), models.end());
  NUVEX_FUZZ_CHECK(unique.size() == models.size(), output);
  if (models.empty()) return;
  NUVEX_FUZZ_CHECK(unique.contains("auto"), output);
  for (const auto& name : models) {
    const bool first_ok = std::isalnum(static_cast<unsigned char>(name.front())) || name.front() == '_';
    NUVEX_FUZZ_CHECK(first_ok, name);
    for (char c : name)
      NUVEX_FUZZ_CHECK(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-./:_").find(c) !=
                                                                            std::string_view::npos,
                       name);
  }
}

void check_gemini(std::string_view output) {
  for (const auto& line : lines_of(output)) {
    const auto event = gemini_cli::read_line(line);
    using Kind = gemini_cli::Event::Kind;
    if (event.kind == Kind::Text) NUVEX_FUZZ_CHECK(!event.text.empty(), line);
    NUVEX_FUZZ_CHECK(event.error.has_value() == (event.kind == Kind::Error), line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view output(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] & 3) {
    case 0: check_codex(output); break;
    case 1: check_cursor(output); break;
    case 2: check_listing(output); break;
    case 3: check_gemini(output); break;
  }
  return 0;
}
