#pragma once

// One input of the interactive loop: a chat message, leaving, nothing, or
// one of the terminal's own slash commands with its arguments parsed.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "cli/session/completion_cache.hpp"
#include "term/line_editor.hpp"

namespace nuvex::cli {

struct PromptCommandOptions {
  // The prompt's name; may be empty.
  std::string name;
  // Show the prompt's description instead of running it.
  bool info = false;
  std::map<std::string, std::string> arguments;
  bool operator==(const PromptCommandOptions&) const = default;
};

namespace input {
struct Message {
  std::string text;
  bool operator==(const Message&) const = default;
};
struct Exit {
  bool operator==(const Exit&) const = default;
};
struct AddExtension {
  std::string command;
  bool operator==(const AddExtension&) const = default;
};
struct AddBuiltin {
  std::string names;
  bool operator==(const AddBuiltin&) const = default;
};
struct ToggleTheme {
  bool operator==(const ToggleTheme&) const = default;
};
struct SelectTheme {
  std::string name;  // "light", "dark" or "ansi"
  bool operator==(const SelectTheme&) const = default;
};
struct Retry {
  bool operator==(const Retry&) const = default;
};
struct ListPrompts {
  std::optional<std::string> extension;
  bool operator==(const ListPrompts&) const = default;
};
struct PromptCommand {
  PromptCommandOptions options;
  bool operator==(const PromptCommand&) const = default;
};
struct SetMode {
  std::string mode;  // as typed
  bool operator==(const SetMode&) const = default;
};
struct SwitchModel {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  bool operator==(const SwitchModel&) const = default;
};
struct Clear {
  bool operator==(const Clear&) const = default;
};
struct NewSession {
  bool operator==(const NewSession&) const = default;
};
struct Compact {
  bool operator==(const Compact&) const = default;
};
struct ToggleFullToolOutput {
  bool operator==(const ToggleFullToolOutput&) const = default;
};
struct EditPrompt {
  std::optional<std::string> prefill;
  bool operator==(const EditPrompt&) const = default;
};
struct ListSkills {
  bool operator==(const ListSkills&) const = default;
};
struct LoadSkills {
  std::vector<std::string> names;
  bool operator==(const LoadSkills&) const = default;
};
}  // namespace input

using InputResult =
    std::variant<input::Message, input::Exit, input::AddExtension, input::AddBuiltin, input::ToggleTheme,
                 input::SelectTheme, input::Retry, input::ListPrompts, input::PromptCommand, input::SetMode,
                 input::SwitchModel, input::Clear, input::NewSession, input::Compact, input::ToggleFullToolOutput,
                 input::EditPrompt, input::ListSkills, input::LoadSkills>;

// The command the (trimmed) line names, or nothing when the table has none:
// such lines go to the agent as text. "/help", an unknown theme and
// "/summarize" print their texts here.
std::optional<InputResult> handle_slash_command(std::string_view trimmed_line);

// A line as the editor gave it (pastes expanded). Only a "/" in the very
// first column makes a command.
InputResult classify_line(std::string_view line);

// Reads and classifies one input. `cache` is the one the editor's completer
// reads (the Ctrl-C handler arms the exit hint in it); `conversation_texts`
// feeds the prompt editor when one is configured.
base::Result<InputResult> get_input(term::LineEditor& editor, const CompletionCacheHandle& cache,
                                    const std::optional<std::vector<std::string>>& conversation_texts);

}  // namespace nuvex::cli
