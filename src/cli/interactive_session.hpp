#pragma once

// `nuvex session` without a subcommand: resolve (and on request fork and
// edit) the stored session, build the terminal session and run the chat.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/tree/records.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::cli {

struct InteractiveSessionArgs {
  ExtensionOptions extension_opts;
  std::optional<std::string> system;
  SessionOptions session_opts;
  ModelOptions model_opts;
  std::optional<Identifier> identifier;
  bool resume = false;
  bool fork = false;
  bool edit = false;
  bool history = false;
};

// Rewrites a stored conversation in the user's editor.
using ConversationEditor =
    std::function<base::Result<std::vector<conversation::Message>>(std::vector<conversation::Message>)>;

// "new", "resumed" or "forked".
std::string session_type_label(bool resume, bool fork);

// The chat loop's result. An identifier with a session id but no --resume
// ends the process with status 1 before anything is stored.
base::Result<void> handle_interactive_session(const InteractiveSessionArgs& args);
// The same with the editor `--edit` uses.
base::Result<void> handle_interactive_session(const InteractiveSessionArgs& args, const ConversationEditor& editor);

// The fork and edit steps alone, on the resolved `session_id`; returns the
// id the chat goes on with (the copy's when forking).
base::Result<std::string> fork_and_edit_session(std::string session_id, bool fork, bool edit,
                                                const ConversationEditor& editor);

}  // namespace nuvex::cli
