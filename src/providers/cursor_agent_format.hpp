#pragma once

// What passes between the cursor-agent provider and the cursor-agent
// program, without the process: the conversation as one transcript, the
// command line, the reply chosen from the output lines and the model listing
// read from the program's text.

#include <string>
#include <string_view>
#include <vector>

#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/permission.hpp"

namespace nuvex::providers::cursor_agent {

// What the status command prints for a signed-in user.
inline constexpr std::string_view kLoggedInMarker = "\u2713 Logged in as";

std::string messages_to_cursor_agent_format(std::string_view system,
                                            const std::vector<conversation::Message>& messages);

// Only auto lets the program run its tools without asking.
std::vector<std::string> mode_flags(conversation::NuvexMode mode);

// The arguments after the program path for one request.
std::vector<std::string> build_args(std::string_view model_name, conversation::NuvexMode mode);

// The reply text chosen from the program's non-empty, trimmed output lines:
// the first result line decides; without one, all lines.
std::string reply_text(const std::vector<std::string>& lines);

// The model names of a listing the program printed, "auto" first.
std::vector<std::string> parse_cursor_agent_models_output(std::string_view output);

std::vector<std::string> static_known_models();

}  // namespace nuvex::providers::cursor_agent
