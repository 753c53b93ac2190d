#pragma once

// Which stored session a command works on, and the log events that mark the
// start and end of a command-line session.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/session/builder_config.hpp"
#include "cli/session/cli_session.hpp"
#include "cli/tree/records.hpp"
#include "provider_types/conversation/permission.hpp"

namespace nuvex::cli {

// The target of the command line's own log events.
inline constexpr std::string_view kCliTarget = "nuvex_cli::cli";

// The session id an identifier names: its session id unchanged, else the
// newest user or scheduled session whose name (or, failing that, id) equals
// its name, else its path's file stem.
base::Result<std::string> lookup_session_id(const Identifier& identifier);

// The session a run works on: none with `no_session`; with `resume` the one
// the identifier names or the newest user session; otherwise a new session
// in the current directory, named by the identifier or "CLI Session".
base::Result<std::optional<std::string>> get_or_create_session_id(const std::optional<Identifier>& identifier,
                                                                  bool resume, bool no_session,
                                                                  conversation::NuvexMode mode);

// The same decision without creating anything: the id of the session to
// work on, or the new session to create (which the session builder does,
// with the provider, model and extensions in one go), or neither with
// `no_session`.
struct SessionTarget {
  std::optional<std::string> id;
  std::optional<NewSession> create;
};
base::Result<SessionTarget> resolve_session_target(const std::optional<Identifier>& identifier, bool resume,
                                                   bool no_session);

// "Headless session started" with its counter, `session_type` and
// `interactive` = false.
void log_headless_session_started(std::string_view session_type);

// "Session completed", "Session duration" and, when tokens were used,
// "Session tokens", read from `session`'s stored record. Never fails.
void log_session_completion(CliSession& session, std::chrono::steady_clock::time_point start,
                            std::string_view session_type, bool success);

}  // namespace nuvex::cli
