#pragma once

// How a tool name written in a model's text finds one of the available tools,
// and the code-execution names ("execute", "execute_code") that models without
// native tool calls like to invent.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mcp_sdk/types.hpp"

namespace nuvex::toolshim {

// The name of the one available tool that `written` denotes: the name as
// written, before a ":index", without a "functions." prefix, with dots as the
// "__" between extension and tool, or its last dotted part; each tried first
// exactly, then as the unique tool ending with "__" and that text.
std::optional<std::string> resolve_tool_name(std::string_view written, std::span<const mcp::Tool> tools);

// The bare, lower-cased name: no prefix, index or dotted extension, and no
// punctuation around it. May be empty.
std::string normalized_tool_alias(std::string_view written);

// Whether `alias` is a code-execution name.
bool is_execute_alias(std::string_view alias);

// Whether some word (or ":"-separated piece of a word) of `text` is a
// code-execution name that no available tool answers to.
bool contains_unresolved_execute_alias(std::string_view text, std::span<const mcp::Tool> tools);

}  // namespace nuvex::toolshim
