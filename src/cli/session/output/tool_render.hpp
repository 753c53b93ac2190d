#pragma once

// How tool calls and their results appear in the session: a header with the
// tool and its extension, the arguments as an indented tree that fits the
// terminal, special layouts for file edits, delegation, the todo list and
// code-mode tool graphs, subagent tool calls, and cleaned result lines.
//
// Threading: the full-output switch is per thread; everything else is
// stateless apart from the settings read at each call.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "cli/session/output/markdown.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::cli::output {

// SHOW_FULL_TOOL_OUTPUT of the calling thread: from the NUVEX_SHOW_FULL_OUTPUT
// setting on first use (false when absent or unreadable).
bool show_full_tool_output();
void set_show_full_tool_output(bool on);

void render_tool_request(const conversation::ToolRequest& request, Theme theme, bool debug);
void print_tool_header(std::string_view tool_name);
// `args` is the argument object or null; nothing is printed for none or {}.
void print_params(const base::Json* args, std::size_t depth, bool debug);
void print_value_with_prefix(std::string_view prefix, const base::Json& value, bool debug);
void render_todo_request(const conversation::ToolRequest& request);
void render_subagent_tool_call(std::string_view subagent_id, std::string_view tool_name, const base::Json* args,
                               bool debug);
std::string format_subagent_tool_call_message(std::string_view subagent_id, std::string_view tool_name);
void render_tool_response(const conversation::ToolResponse& response, bool debug);
void print_tool_output_line(std::string_view line);

// The path as the file rendering shows it: "~/" under the home folder, and
// middle folders cut to their first character when it is long.
std::string display_path(std::string_view path, bool debug);

}  // namespace nuvex::cli::output
