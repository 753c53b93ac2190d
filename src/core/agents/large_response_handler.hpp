#pragma once

// Moves over-long text out of tool results into files the model can read or
// search with its other tools, leaving a notice with the path in its place.
//
// Files go to "<state dir>/tool_responses/<session folder>/" (folders 0700,
// files 0600, named "nuvex_mcp_response_" + six random characters + ".txt"),
// so they belong to one session: the agent removes a session's folder when
// the session ends and sweeps folders untouched for a week when it is built.
// The session folder's name is the session id with every character outside
// [A-Za-z0-9_-] replaced by "_" ("_" for an empty id).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/agents/tool_call_context.hpp"
#include "core/skills/supporting_files.hpp"

namespace nuvex::agents::large_response_handler {

// The most characters (Unicode scalar values) a text item may have and stay
// in place, unless NUVEX_MAX_TOOL_RESPONSE_SIZE says otherwise.
inline constexpr std::uint64_t kDefaultMaxToolResponseSize = skills::kDefaultMaxToolResponseSize;
inline constexpr std::chrono::hours kSessionFolderMaxAge{24 * 7};

// Every text item longer than the limit (read anew on each call) goes to a
// file of the session's folder, and so does the message of an error
// outcome ("The error returned from the tool call was larger ..."). Never
// fails: a file that cannot be written leaves the text in place behind a
// warning line.
ToolCallOutcome process_tool_response(ToolCallOutcome outcome, std::string_view session_id);

// Any other outside text bound for the model (a hook's reason), handled as
// a tool's text item: longer than the limit, it goes to a file of the
// session's folder and the notice, its sentence begun by `what` ("The
// reason the hook gave"), takes its place; else it is returned as it is.
std::string store_when_long(std::string text, std::string_view what, std::string_view session_id);

// "<state dir>/tool_responses".
std::filesystem::path responses_dir();
// The folder of one session's files.
std::filesystem::path session_folder(std::string_view session_id);

// Removes the session's folder with its files; a failure is logged.
void remove_session_folder(std::string_view session_id);
// Removes every session folder in `dir` (the responses folder) last changed
// longer than `max_age` ago; failures are logged. The folder is the
// caller's to name, so a sweep on another thread never reads the settings
// (or the environment) while something else may change them.
void sweep_stale_session_folders(const std::filesystem::path& dir = responses_dir(),
                                 std::chrono::system_clock::duration max_age = kSessionFolderMaxAge);

}  // namespace nuvex::agents::large_response_handler
