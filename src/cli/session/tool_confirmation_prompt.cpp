#include "cli/session/tool_confirmation_prompt.hpp"

#include <unistd.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "cli/session/output/attention.hpp"
#include "cli/session/output/confirmation_render.hpp"
#include "cli/session/output/thinking.hpp"
#include "term/terminal.hpp"
#include "term/widgets.hpp"

namespace nuvex::cli {
namespace {

using conversation::Permission;

struct Choice {
  std::string_view label;
  std::string_view hint;
  Permission value;
  char32_t key;  // answers the question at once
};

constexpr Choice kAllow{"Allow", "Allow the tool call once", Permission::AllowOnce, U'y'};
constexpr Choice kAlwaysAllow{"Always Allow", "Always allow the tool call", Permission::AlwaysAllow, U'a'};
constexpr Choice kDeny{"Deny", "Deny the tool call", Permission::DenyOnce, U'n'};
constexpr Choice kCancel{"Cancel", "Cancel the AI response and tool call", Permission::Cancel, U'c'};

}  // namespace

base::Result<Permission> prompt_tool_confirmation(const conversation::ToolConfirmationRequest& request) {
  output::hide_thinking();
  output::emit_attention_bell();
  output::render_tool_confirmation(request.tool_name, request.arguments, request.prompt);

  // A warning from the approval check is a reason to decide each call anew.
  std::vector<Choice> choices = request.prompt ? std::vector<Choice>{kAllow, kDeny, kCancel}
                                               : std::vector<Choice>{kAllow, kAlwaysAllow, kDeny, kCancel};
  std::string_view title =
      request.prompt ? "Do you allow this tool call?" : "Nuvex would like to call the above tool, do you allow?";
  std::vector<std::string> items;
  std::vector<char32_t> keys;
  items.reserve(choices.size());
  for (const auto& choice : choices) {
    items.push_back(std::string(choice.label) + " - " + std::string(choice.hint));
    keys.push_back(choice.key);
  }

  // Keys typed before the question was shown (Enter, or a "y" meant for
  // the next message) must not answer it: they wait for the next prompt.
  term::hold_typed_ahead(STDIN_FILENO);
  auto chosen = term::select(title, items, keys);
  if (!chosen) {
    if (term::is_interrupted(chosen.error())) return Permission::Cancel;
    return std::unexpected(std::move(chosen).error());
  }
  return choices[*chosen].value;
}

}  // namespace nuvex::cli
