#pragma once

// The seam between the start-up code and the terminal session: `run`, the
// default road and `doctor` hand a `SessionBuilderConfig` to the installed
// builder and drive the session it returns. Until a builder is installed the
// callers refuse before they touch the session store.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "cli/session/builder_config.hpp"
#include "core/session/session.hpp"

namespace nuvex::cli {

// A built terminal session, as the start-up code drives it.
class TerminalSession {
 public:
  virtual ~TerminalSession() = default;
  // The interactive loop, starting with `first_input` when given.
  virtual base::Result<void> interactive(std::optional<std::string> first_input) = 0;
  // One headless run of `prompt`.
  virtual base::Result<void> headless(std::string prompt) = 0;
  // The stored record of the session, for the completion log.
  virtual base::Result<session::Session> get_session() = 0;
};

// Builds the session or ends the process itself with status 1 after saying
// why; it never hands back a failure.
using SessionBuilder = std::function<std::unique_ptr<TerminalSession>(SessionBuilderConfig config)>;

// Installs `builder` (an empty one uninstalls) and returns the previous one.
// Called at start-up, before any command runs; not synchronised.
SessionBuilder set_session_builder(SessionBuilder builder);
bool session_builder_installed();

// Builds through the installed builder; without one it prints why and ends
// the process with status 1.
std::unique_ptr<TerminalSession> build_session(SessionBuilderConfig config);

}  // namespace nuvex::cli
