// Stand-ins for the session pieces written alongside the slash commands
// (reply processing and the command-line extension parsers) until they are
// linked in. Weak, so the real
// definitions win wherever they are pulled into the binary; delete each one
// once its piece has landed.

#include "cli/session/cli_session.hpp"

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
NUVEX_PENDING base::Result<config::ExtensionConfig> CliSession::parse_stdio_extension(std::string_view) {
  return base::fail("extension parsing is not linked in");
}
NUVEX_PENDING std::vector<config::ExtensionConfig> CliSession::parse_builtin_extensions(std::string_view) {
  return {};
}

}  // namespace nuvex::cli
