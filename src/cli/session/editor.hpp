#pragma once

// Writing a prompt, or reworking the whole conversation, in the user's own
// text editor: the command is found in the settings and the environment,
// started on a temporary file with the terminal handed over, and the file
// is read back.
//
// The temporary file holds the conversation, so it is private (mode 0600,
// created with an unguessable name) and removed on every path: success,
// failure, and a SIGINT, SIGTERM or SIGHUP that arrives while the editor
// runs (the file goes, then the signal takes its usual course).
//
// Threading: runs on the session's thread and blocks it until the editor
// ends; one editor at a time per process.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::cli::editor {

// The first present, non-empty one of the NUVEX_PROMPT_EDITOR setting, VISUAL
// and EDITOR (not trimmed: spaces count as present).
std::optional<std::string> resolve_editor_command();
// The same, or "vi".
std::string resolve_editor_or_default();

// Runs the command with `file` as its last argument and waits for it. A
// command with quotes is split by shell rules, otherwise at whitespace.
base::Result<void> launch_editor(std::string_view command, const std::filesystem::path& file);

struct EditorInput {
  std::string text;
  // The text is not empty.
  bool has_content = false;
  bool operator==(const EditorInput&) const = default;
};
// Opens a Markdown prompt file ("# Your prompt:", the prefill, then the
// recent messages newest first under their own heading) and returns what
// the user wrote under the prompt heading, trimmed. `recent_messages` is
// ordered oldest first.
base::Result<EditorInput> get_editor_input(std::string_view editor_command,
                                           const std::vector<std::string>& recent_messages,
                                           const std::optional<std::string>& prefill);

// The messages as YAML in the editor; the edited list as parsed, in file
// order. On any error the caller keeps its conversation.
base::Result<std::vector<conversation::Message>> edit_conversation(const std::vector<conversation::Message>& messages);

}  // namespace nuvex::cli::editor
