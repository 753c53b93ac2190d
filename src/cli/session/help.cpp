#include "cli/session/help.hpp"

#include <algorithm>
#include <array>

#include "cli/session/newline_key.hpp"
#include "cli/session/output/render_support.hpp"

namespace nuvex::cli {

namespace {

// Commands the fixed help already has a line of its own for.
constexpr std::array<std::string_view, 6> kDescribedElsewhere = {"clear",   "prompt", "prompts",
                                                                 "compact", "skills", "status"};

constexpr std::array<std::string_view, 4> kModes = {"auto", "approve", "smart_approve", "chat"};

}  // namespace

std::string additional_builtin_help(std::span<const turn::CommandDef> commands) {
  std::string out;
  for (const auto& command : commands) {
    if (std::ranges::find(kDescribedElsewhere, command.name) != kDescribedElsewhere.end()) continue;
    if (!out.empty()) out += '\n';
    out += "/";
    out += command.name;
    out += " - ";
    out += command.description;
  }
  return out;
}

std::string help_text(char newline_key, std::string_view additional) {
  std::string modes;
  for (auto mode : kModes) {
    if (!modes.empty()) modes += ", ";
    modes += mode;
  }
  const char upper =
      static_cast<char>(newline_key >= 'a' && newline_key <= 'z' ? newline_key - 'a' + 'A' : newline_key);
  std::string text =
      "Available commands:\n"
      "/exit or /quit - Exit the session\n"
      "/t - Toggle Light/Dark/Ansi theme\n"
      "/t <name> - Set theme directly (light, dark, ansi)\n"
      "/r - Toggle full tool output display (show complete tool parameters without truncation)\n"
      "/extension <command> - Add a stdio extension (format: ENV1=val1 command args...)\n"
      "/builtin <names> - Add builtin extensions by name (comma-separated)\n"
      "/prompts [--extension <name>] - List all available prompts, optionally filtered by extension\n"
      "/prompt <n> [--info] [key=value...] - Get prompt info or execute a prompt\n"
      "/mode <name> - Set the nuvex mode to use (" +
      modes +
      ")\n"
      "/model [name] - Show the current model, or switch models for this session while keeping the same provider\n"
      "/model --provider <name> [model] - Switch to a different provider (optionally specifying a model)\n"
      "/compact - Compact the current conversation to reduce context length while preserving key information.\n";
  if (!additional.empty()) {
    text += additional;
    text += '\n';
  }
  text +=
      "/status - Show session status: model, provider, mode, and token usage.\n"
      "/edit [text] - Open your prompt editor to compose a message. Optionally pre-fill with text.\n"
      "               Uses $NUVEX_PROMPT_EDITOR, $VISUAL, or $EDITOR (in that order).\n"
      "/skills - List available skills or enable skills by name (usage: /skills [<name>...])\n"
      "/? or /help - Display this help message\n"
      "/clear - Clears the current chat history\n"
      "/new - Start a fresh session in this process, keeping the current provider, model and extensions\n"
      "\n"
      "Navigation:\n"
      "Enter - Send message\n"
      "Ctrl+";
  text += upper;
  text +=
      " - Add a newline (configurable via NUVEX_CLI_NEWLINE_KEY)\n"
      "Ctrl+C - Clear current line if text is entered, otherwise exit the session\n"
      "Up/Down arrows - Navigate through command history\n"
      "NUVEX_CLI_BELL=true - Ring the terminal bell when nuvex finishes a turn or needs approval";
  return text;
}

std::string_view prompt_editor_help() {
  return "Editor Input:\n"
         "  /edit opens your configured editor for composing prompts.\n"
         "  Use '/edit some text' to pre-fill the editor with initial text.\n"
         "  Previous conversation is included as markdown headings for context.\n"
         "  Configure editor: add NUVEX_PROMPT_EDITOR: \"vim\" to config.yaml, or set $NUVEX_PROMPT_EDITOR\n"
         "  Falls back to $VISUAL or $EDITOR if nuvex_prompt_editor is not set.\n"
         "  When nuvex_prompt_editor is set, the editor is used for every prompt by default.\n"
         "  To use inline prompts with on-demand /edit: add NUVEX_PROMPT_EDITOR_ALWAYS: false to config.yaml\n";
}

void print_help() {
  output::out(help_text(get_newline_key(), additional_builtin_help(turn::COMMANDS)) + "\n");
  output::out(prompt_editor_help());
}

}  // namespace nuvex::cli
