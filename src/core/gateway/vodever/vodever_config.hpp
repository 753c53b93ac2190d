#pragma once

// The configuration line the desktop host writes to `nuvex gateway
// vodever-telegram`: the bot, the one user it serves, the workspace and the
// host's local broker. The line comes from another program and carries two
// secrets, so it is checked field by field before anything is started.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace nuvex::gateway {

// Longer configuration lines are refused. The reader takes one byte more, so
// that a line of exactly this size is told from a longer one.
inline constexpr std::size_t kVodeverConfigLimit = 8192;

struct VodeverTelegramConfig {
  std::string bot_token;
  std::string allowed_user_id;  // 1 to 20 digits, no leading zero; also the chat to deliver to
  std::string working_dir;      // absolute path of an existing folder
  std::string broker_url;       // http://127.0.0.1:<port>/
  std::string broker_token;     // 64 bytes, sent as a bearer token
};

// Reads and checks the line (its line break may still be on it). The
// failures, in the order they are checked: "Vodever gateway config is too
// large", "Invalid Vodever gateway config" (not JSON, not exactly the five
// text fields), "Invalid Vodever Telegram identity or credential", "Invalid
// Vodever workspace", the URL reader's own error, "Invalid local Vodever
// broker". No message repeats what the line held.
base::Result<VodeverTelegramConfig> vodever_config(std::string_view text);

}  // namespace nuvex::gateway
