#include "cli/session/session_entry.hpp"

#include <cstdlib>

#include "term/style.hpp"

namespace nuvex::cli {

namespace {
SessionBuilder& installed() {
  static SessionBuilder builder;
  return builder;
}
}  // namespace

SessionBuilder set_session_builder(SessionBuilder builder) { return std::exchange(installed(), std::move(builder)); }

bool session_builder_installed() { return static_cast<bool>(installed()); }

std::unique_ptr<TerminalSession> build_session(SessionBuilderConfig config) {
  if (!installed()) {
    term::write(term::Stream::Err, "Error: the terminal session is not available yet\n");
    std::exit(1);
  }
  return installed()(std::move(config));
}

}  // namespace nuvex::cli
