// A small program that runs the session's prompts on its own terminal and
// writes what they return to a results file, so that tests can drive it on a
// pseudo-terminal and read the outcome apart from the drawing.
//
//   forms_driver RESULTS elicit MESSAGE SCHEMA_FILE
//       collect_elicitation_input; Ctrl-C cancels the token as during a reply
//   forms_driver RESULTS confirm TOOL [PROMPT]
//       prompt_tool_confirmation with the arguments {"path": "a.txt"}
//   forms_driver RESULTS edit EDITOR
//       get_editor_input with one recent message and no prefill
//
// Records (one line): "outcome:ACTION CONTENT", "permission:NAME",
// "editor:TEXT", "error:TEXT".

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "cli/session/editor.hpp"
#include "cli/session/elicitation.hpp"
#include "cli/session/interrupt_watcher.hpp"
#include "cli/session/tool_confirmation_prompt.hpp"

using namespace nuvex;

namespace {

int g_results = -1;

void record(const std::string& line) {
  std::string text = line + "\n";
  (void)!::write(g_results, text.data(), text.size());
}

std::string_view action_name(cli::ElicitationAction action) {
  switch (action) {
    case cli::ElicitationAction::Accept: return "accept";
    case cli::ElicitationAction::Decline: return "decline";
    case cli::ElicitationAction::Cancel: return "cancel";
  }
  return "?";
}

int elicit(const std::string& message, const std::string& schema_file) {
  std::ifstream in(schema_file);
  std::stringstream text;
  text << in.rdbuf();
  auto schema = base::parse_json(text.str());
  if (!schema) {
    record("error:" + schema.error().message());
    return 1;
  }
  base::CancellationToken token;
  cli::InterruptWatcher watcher(token);
  auto outcome = cli::collect_elicitation_input(message, *schema, token);
  if (!outcome) {
    record("error:" + outcome.error().message());
    return 0;
  }
  record("outcome:" + std::string(action_name(outcome->action)) + " " + base::to_compact(outcome->content));
  return 0;
}

int confirm(const std::string& tool, std::optional<std::string> prompt) {
  conversation::ToolConfirmationRequest request;
  request.id = "req-1";
  request.tool_name = tool;
  request.arguments = base::Json{{"path", "a.txt"}};
  request.prompt = std::move(prompt);
  auto permission = cli::prompt_tool_confirmation(request);
  if (!permission) {
    record("error:" + permission.error().message());
    return 0;
  }
  record("permission:" + std::string(conversation::to_string(*permission)));
  return 0;
}

int edit(const std::string& editor) {
  auto input = cli::editor::get_editor_input(editor, {"earlier message"}, std::nullopt);
  if (!input) {
    record("error:" + input.error().message());
    return 0;
  }
  record("editor:" + input->text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  g_results = ::open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (g_results < 0) return 2;
  std::string_view mode = argv[2];
  if (mode == "elicit" && argc == 5) return elicit(argv[3], argv[4]);
  if (mode == "confirm" && (argc == 4 || argc == 5))
    return confirm(argv[3], argc == 5 ? std::optional<std::string>(argv[4]) : std::nullopt);
  if (mode == "edit" && argc == 4) return edit(argv[3]);
  return 2;
}
