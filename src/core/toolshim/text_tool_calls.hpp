#pragma once

// Finding the tool calls that a model without native tool calls writes in
// its answer: as a markup of fixed markers, or as inline JSON objects with a
// "name" and an "arguments" member. Every call found names an available
// tool exactly and carries an argument map.

#include <span>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "mcp_sdk/types.hpp"

namespace nuvex::toolshim {

inline constexpr std::string_view kToolCallsSectionBegin = "<|tool_calls_section_begin|>";
inline constexpr std::string_view kToolCallsSectionEnd = "<|tool_calls_section_end|>";
inline constexpr std::string_view kToolCallBegin = "<|tool_call_begin|>";
inline constexpr std::string_view kToolCallArgumentBegin = "<|tool_call_argument_begin|>";
inline constexpr std::string_view kToolCallArgumentEnd = "<|tool_call_argument_end|>";
inline constexpr std::string_view kToolCallEnd = "<|tool_call_end|>";

struct TokenizedToolCallParse {
  std::vector<mcp::CallToolRequestParams> calls;
  // The text tried to call a code-execution tool that no available tool
  // answers to and that could not become a shell call; the caller then adds
  // none of the calls.
  bool unresolved_execute_alias = false;
};

// The JSON objects of `text` whose "name" resolves to a tool and whose
// "arguments" is an object, in text order. Objects nested in a skipped
// object are not tried; an unclosed object ends the search.
std::vector<mcp::CallToolRequestParams> parse_inline_json_tool_calls(std::string_view text,
                                                                     std::span<const mcp::Tool> tools);

// Calls written as "<|tool_call_begin|>name<|tool_call_argument_begin|>{...}<|tool_call_end|>".
TokenizedToolCallParse parse_tokenized_tool_calls_with_status(std::string_view text, std::span<const mcp::Tool> tools);

// Whether an object at any depth of `value` has a "name" holding an
// unresolved code-execution name.
bool contains_structured_unresolved_execute_alias(const base::Json& value, std::span<const mcp::Tool> tools);

// The same probe over argument text that is not one JSON value: each JSON
// value that can be read from it, and the prose between them.
bool malformed_arguments_contain_unresolved_execute_alias(std::string_view text, std::span<const mcp::Tool> tools);

}  // namespace nuvex::toolshim
