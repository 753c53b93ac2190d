#pragma once

// One turn of the claude program in its stream-json protocol: the user line
// written, the output read up to the turn's "result" or "error", text deltas
// and usage handed on, the program's permission questions put to the user.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/provider.hpp"
#include "providers/claude_code/cli_process.hpp"
#include "providers/claude_code/permissions.hpp"

namespace nuvex::providers::claude_code {

// The content of the user line: the newest user message's blocks (all
// messages when there is no user message), each text block starting
// "Human: " or "Assistant: ".
std::vector<base::Json> last_user_content_blocks(const std::vector<conversation::Message>& messages);

// The same for a program that has not heard the conversation yet: when
// messages came before the newest user message, its first text starts with
// "Conversation so far:\n", those messages' texts, and a blank line.
std::vector<base::Json> fresh_user_content_blocks(const std::vector<conversation::Message>& messages);

// {"type":"user","session_id":S,"message":{"role":"user","content":[...]}}.
std::string encode_user_line(std::string_view session_id, const std::vector<base::Json>& content);

struct TurnRequest {
  std::string model;
  std::string user_line;
  // What a program started for this turn gets instead.
  std::string fresh_user_line;
};

// The turn runs as the stream is pulled; it holds the program from its first
// pull until its end or until it is dropped. A dropped turn leaves the rest
// of its answer for the next turn to drain, and its open question for the
// next turn to refuse.
provider_types::MessageStream start_turn(std::shared_ptr<ProcessCell> cell,
                                         std::shared_ptr<PendingPermissions> permissions, TurnRequest request);

}  // namespace nuvex::providers::claude_code
