// The readers of the local agent programs' output, one line of the input at a
// time, and of the whole input as the programs that answer once print it:
// whatever a program prints, reading it never fails, a question the claude
// reader accepts always carries an object as its input, a piece of text is
// never empty, a codex reply is an error or a text that is not, a result
// line cursor-agent sees after its output decides only when the output had
// none, and every model name of a cursor-agent listing is one its rules
// admit, listed once, with "auto" among them.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "providers/claude_code/control.hpp"
#include "providers/claude_code/stream_reader.hpp"
#include "providers/codex_format.hpp"
#include "providers/cursor_agent_format.hpp"
#include "providers/gemini_cli_format.hpp"

namespace {

using namespace nuvex::providers;

void check_codex(const std::vector<std::string>& lines, std::string_view input) {
  const auto events = codex::read_events(lines);
  const auto reply = codex::reply_text(lines, events);
  if (reply) NUVEX_FUZZ_CHECK(!reply->empty(), input);
  const auto usage = events.usage();
  NUVEX_FUZZ_CHECK(usage.total_tokens.has_value() == (usage.input_tokens && usage.output_tokens), input);
}

void check_cursor(const std::vector<std::string>& lines, std::string_view input) {
  const auto text = cursor_agent::reply_text(lines);
  auto longer = lines;
  longer.emplace_back(R"({"type":"result","result":"appended"})");
  const auto after = cursor_agent::reply_text(longer);
  NUVEX_FUZZ_CHECK(after == text || after == "appended", input);
}

bool model_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-./:_").find(c) != std::string_view::npos;
}

void check_listing(std::string_view input) {
  const auto models = cursor_agent::parse_cursor_agent_models_output(input);
  const std::set<std::string> unique(models.begin(), models.end());
  NUVEX_FUZZ_CHECK(unique.size() == models.size(), input);
  if (models.empty()) return;
  NUVEX_FUZZ_CHECK(unique.contains("auto"), input);
  for (const auto& name : models) {
    NUVEX_FUZZ_CHECK(std::isalnum(static_cast<unsigned char>(name.front())) || name.front() == '_', name);
    for (char c : name) NUVEX_FUZZ_CHECK(model_char(c), name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  std::string_view input = whole;
  std::vector<std::string> kept;  // as codex and cursor-agent keep them: trimmed, empty ones left out
  providers::claude_code::StreamJsonReader claude;
  while (!input.empty()) {
    const auto nl = input.find('\n');
    const auto line = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

    const auto read = claude.read(line);
    using Kind = providers::claude_code::StreamLine::Kind;
    if (read.kind == Kind::Question && !read.input.is_object()) std::abort();
    if (read.kind == Kind::Text && read.text.empty()) std::abort();
    if (auto value = base::parse_json(line); value) (void)providers::claude_code::extract_model_aliases(*value);

    const auto event = gemini_cli::read_line(line);
    using GeminiKind = gemini_cli::Event::Kind;
    NUVEX_FUZZ_CHECK(event.kind != GeminiKind::Text || !event.text.empty(), line);
    NUVEX_FUZZ_CHECK(event.error.has_value() == (event.kind == GeminiKind::Error), line);

    const auto trimmed = base::trim_white_space(line);
    if (!trimmed.empty()) kept.emplace_back(trimmed);
  }
  check_codex(kept, whole);
  check_cursor(kept, whole);
  check_listing(whole);
  return 0;
}
