#pragma once

// The method names of the agent client protocol, as they appear on the wire.
// Agent methods are called by the client; client methods by the agent.

#include <string_view>

namespace nuvex::acp_sdk {

namespace agent_method {
inline constexpr std::string_view kInitialize = "initialize";
inline constexpr std::string_view kAuthenticate = "authenticate";
inline constexpr std::string_view kLogout = "logout";
inline constexpr std::string_view kSessionNew = "session/new";
inline constexpr std::string_view kSessionLoad = "session/load";
inline constexpr std::string_view kSessionFork = "session/fork";
inline constexpr std::string_view kSessionResume = "session/resume";
inline constexpr std::string_view kSessionList = "session/list";
inline constexpr std::string_view kSessionClose = "session/close";
inline constexpr std::string_view kSessionDelete = "session/delete";
inline constexpr std::string_view kSessionSetMode = "session/set_mode";
inline constexpr std::string_view kSessionSetConfigOption = "session/set_config_option";
inline constexpr std::string_view kSessionPrompt = "session/prompt";
inline constexpr std::string_view kSessionCancel = "session/cancel";  // a notification
}  // namespace agent_method

namespace client_method {
inline constexpr std::string_view kSessionUpdate = "session/update";  // a notification
inline constexpr std::string_view kSessionRequestPermission = "session/request_permission";
inline constexpr std::string_view kFsReadTextFile = "fs/read_text_file";
inline constexpr std::string_view kFsWriteTextFile = "fs/write_text_file";
inline constexpr std::string_view kTerminalCreate = "terminal/create";
inline constexpr std::string_view kTerminalOutput = "terminal/output";
inline constexpr std::string_view kTerminalRelease = "terminal/release";
inline constexpr std::string_view kTerminalWaitForExit = "terminal/wait_for_exit";
inline constexpr std::string_view kTerminalKill = "terminal/kill";
inline constexpr std::string_view kElicitationCreate = "elicitation/create";
inline constexpr std::string_view kElicitationComplete = "elicitation/complete";  // a notification
}  // namespace client_method

// Sent by either side to give up on one of its own requests.
inline constexpr std::string_view kCancelRequestMethod = "$/cancel_request";

}  // namespace nuvex::acp_sdk
