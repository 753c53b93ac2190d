#pragma once

// What passes between the gemini-cli provider and the gemini program,
// without the process: the prompt, the command line and one line of the
// program's stream-json output read as an event.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/permission.hpp"
#include "provider_types/conversation/usage.hpp"
#include "provider_types/provider_error.hpp"

namespace nuvex::providers::gemini_cli {

// The text of the newest user message. A request that starts a program
// session carries the filtered system prompt and, when the conversation
// holds earlier messages (a resumed session), those too, so the program
// does not answer without the history; a resumed program session has them.
std::string build_prompt(std::string_view system, const std::vector<conversation::Message>& messages, bool resuming);

// Only auto lets the program run its tools without asking.
std::vector<std::string> mode_flags(conversation::NuvexMode mode);

std::vector<std::string> build_args(std::string_view model_name, const std::optional<std::string>& session_id,
                                    conversation::NuvexMode mode);

// One line of output.
struct Event {
  enum class Kind { Skip, Init, Text, Result, Error };
  Kind kind = Kind::Skip;
  std::string text;                                    // Init: the session id; Text: a piece of the reply
  conversation::Usage usage;                           // Result
  std::optional<provider_types::ProviderError> error;  // Error
};
Event read_line(std::string_view line);

}  // namespace nuvex::providers::gemini_cli
