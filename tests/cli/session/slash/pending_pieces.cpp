// Stand-ins for the session pieces written alongside the slash commands
// (reply processing, line input and completion, the command-line extension
// parsers, the prompt editor) until they are linked in. Weak, so the real
// definitions win wherever they are pulled into the binary; delete each one
// once its piece has landed.

#include "cli/session/cli_session.hpp"
#include "cli/session/editor.hpp"

#define NUVEX_PENDING __attribute__((weak))

namespace nuvex::cli {

NUVEX_PENDING base::Result<void> CliSession::ensure_extensions_loaded(bool) { return {}; }
NUVEX_PENDING base::Result<void> CliSession::process_agent_response(bool, base::CancellationToken) { return {}; }
NUVEX_PENDING base::Result<void> CliSession::handle_message_input(std::string text, const HistoryManager&,
                                                                  const term::LineEditor&) {
  push_message(conversation::Message::user().with_text(text));
  return {};
}
NUVEX_PENDING base::Result<void> CliSession::process_message(conversation::Message, base::CancellationToken, bool) {
  return base::fail("reply processing is not linked in");
}
NUVEX_PENDING base::Result<void> CliSession::add_and_persist_extensions(std::vector<config::ExtensionConfig>) {
  return base::fail("extension adding is not linked in");
}
NUVEX_PENDING base::Result<void> CliSession::refresh_completion_cache() { return {}; }
NUVEX_PENDING base::Result<void> refresh_completion_cache(const std::string&, agents::Agent&,
                                                          const CompletionCacheHandle&) {
  return {};
}
NUVEX_PENDING base::Result<std::unique_ptr<term::LineEditor>> CliSession::create_editor() {
  return base::fail("line input is not linked in");
}
NUVEX_PENDING base::Result<InputResult> get_input(term::LineEditor&, const CompletionCacheHandle&,
                                                  const std::optional<std::vector<std::string>>&) {
  return base::fail("line input is not linked in");
}
NUVEX_PENDING base::Result<config::ExtensionConfig> CliSession::parse_stdio_extension(std::string_view) {
  return base::fail("extension parsing is not linked in");
}
NUVEX_PENDING std::vector<config::ExtensionConfig> CliSession::parse_builtin_extensions(std::string_view) {
  return {};
}
NUVEX_PENDING std::optional<std::string> resolve_editor_command() { return std::nullopt; }
NUVEX_PENDING base::Result<EditorInput> get_editor_input(std::string_view, const std::vector<std::string>&,
                                                         const std::optional<std::string>&) {
  return base::fail("the prompt editor is not linked in");
}

}  // namespace nuvex::cli
