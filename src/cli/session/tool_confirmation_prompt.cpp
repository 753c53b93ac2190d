#include "cli/session/tool_confirmation_prompt.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "cli/session/output/attention.hpp"
#include "cli/session/output/confirmation_render.hpp"
#include "cli/session/output/thinking.hpp"
#include "term/widgets.hpp"

namespace nuvex::cli {
namespace {

using conversation::Permission;

struct Choice {
  std::string_view label;
  std::string_view hint;
  Permission value;
};

constexpr Choice kAllow{"Allow", "Allow the tool call once", Permission::AllowOnce};
constexpr Choice kAlwaysAllow{"Always Allow", "Always allow the tool call", Permission::AlwaysAllow};
constexpr Choice kDeny{"Deny", "Deny the tool call", Permission::DenyOnce};
constexpr Choice kCancel{"Cancel", "Cancel the AI response and tool call", Permission::Cancel};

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
  items.reserve(choices.size());
  for (const auto& choice : choices) items.push_back(std::string(choice.label) + " - " + std::string(choice.hint));

  auto chosen = term::select(title, items);
  if (!chosen) {
    if (term::is_interrupted(chosen.error())) return Permission::Cancel;
    return std::unexpected(std::move(chosen).error());
  }
  return choices[*chosen].value;
}

}  // namespace nuvex::cli
