#pragma once

// Models that were trained with a code-execution tool write calls such as
// execute({"code": "Developer.shell({command: \"ls\"})"}). When no such tool
// is available, a code body that is exactly one plain shell call becomes a
// call of the shell tool; anything else is refused rather than guessed at.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "mcp_sdk/types.hpp"
#include "syntax/node.hpp"

namespace nuvex::toolshim {

// A call of the shell tool when `written_name` is a code-execution name and
// the "code" member of `arguments` is TypeScript holding exactly one
// `Developer.shell({command: "..."})` call with a plain string command.
std::optional<mcp::CallToolRequestParams> maybe_convert_execute_to_shell_tool_call(std::string_view written_name,
                                                                                   const base::Json& arguments,
                                                                                   std::span<const mcp::Tool> tools);

// The part of `source` that the node spans, or none when its byte range does
// not lie within `source`.
std::optional<std::string> node_text(const syntax::Node& node, std::string_view source);

}  // namespace nuvex::toolshim
