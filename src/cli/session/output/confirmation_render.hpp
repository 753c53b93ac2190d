#pragma once

// What the user sees before approving a tool call, and the one-line results
// of adding extensions. The approval text comes from the model and the
// provider, so it is cleaned so that nothing in it can disguise what is
// approved: no escape sequences, no control characters, and bidirectional
// controls shown as "\uXXXX" instead of reordering the line.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace nuvex::cli::output {

// The approval block, on standard error.
void render_tool_confirmation(std::string_view tool_name, const base::Json& arguments,
                              const std::optional<std::string>& notice);
std::string sanitize_tool_confirmation_line(std::string_view line);

void render_builtin_success(std::string_view names);
void render_builtin_error(std::string_view names, std::string_view error);
void render_extension_success(std::string_view name);
void render_extension_error(std::string_view name, std::string_view error);

}  // namespace nuvex::cli::output
