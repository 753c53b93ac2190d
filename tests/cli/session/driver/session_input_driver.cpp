// Reads inputs the way the interactive session does (`get_input` on a line
// editor with the session's completer and key handlers), without a session,
// and writes each classified input to a results file, so tests can drive it
// on a pseudo-terminal and read the outcome apart from the drawing.
//
//   session_input_driver RESULTS [--interrupted]
//   session_input_driver RESULTS consent
//
// --interrupted starts with the hint state of an interrupted reply.
// consent runs the telemetry consent dialog and records "consent:yes|no" or
// "error:TEXT", then "stored:true|false|none" as read back.
// Records, one per line: "message:TEXT", "exit", "retry", "command:N" (the
// index of any other input kind), "error:TEXT", then "done"; TEXT is escaped
// like a history entry. The driver ends after "exit" or an error.

#include <fcntl.h>

#include <string>
#include <string_view>
#include <variant>

#include "cli/commands/configure/telemetry_consent.hpp"
#include "cli/session/completer.hpp"
#include "cli/session/input.hpp"
#include "cli/session/newline_key.hpp"
#include "core/otel/telemetry_choice.hpp"
#include "term/history.hpp"
#include "term/terminal.hpp"

using namespace nuvex;

namespace {

int g_results = -1;

void record(std::string_view kind, std::string_view text = {}, bool with_text = false) {
  std::string line(kind);
  if (with_text) {
    line += ':';
    line += term::History::encode_entry(text);
  }
  line += "\n";
  (void)term::write_all(g_results, line);
}

int consent() {
  auto answer = cli::configure::configure_telemetry_consent_dialog();
  if (answer) {
    record(*answer ? "consent:yes" : "consent:no");
  } else {
    record("error", answer.error().full_message(), true);
  }
  auto stored = nuvex::otel::posthog::get_telemetry_choice();
  record(!stored ? "stored:none" : *stored ? "stored:true" : "stored:false");
  record("done");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_results = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (g_results < 0) return 2;
  if (argc > 2 && std::string_view(argv[2]) == "consent") return consent();
  auto cache = std::make_shared<cli::SharedCompletionCache>();
  if (argc > 2 && std::string_view(argv[2]) == "--interrupted")
    cache->write([](cli::CompletionCache& c) { c.hint_state = cli::HintState::Interrupted; });

  term::LineEditor editor;
  cli::NuvexCompleter(cache, cli::get_newline_key()).attach(editor);
  for (;;) {
    auto input = cli::get_input(editor, cache, std::nullopt);
    if (!input) {
      record("error", input.error().full_message(), true);
      break;
    }
    if (auto* message = std::get_if<cli::input::Message>(&*input)) {
      record("message", message->text, true);
    } else if (std::holds_alternative<cli::input::Exit>(*input)) {
      record("exit");
      break;
    } else if (std::holds_alternative<cli::input::Retry>(*input)) {
      record("retry");
    } else {
      record("command:" + std::to_string(input->index()));
    }
  }
  record("done");
  return 0;
}
