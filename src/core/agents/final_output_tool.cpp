#include "core/agents/final_output_tool.hpp"

#include <fmt/format.h>

#include <set>
#include <span>

#include "core/agents/final_output_reminders.hpp"
#include "jsonrpc/peer.hpp"

namespace nuvex::agents {

using conversation::Message;
using conversation::ToolRequest;
using conversation::ToolResponse;

namespace {

mcp::ErrorData error(std::int64_t code, std::string message) {
  return mcp::ErrorData{.code = static_cast<std::int32_t>(code), .message = std::move(message), .data = std::nullopt};
}

std::set<std::string> all_response_ids(std::span<const Message> messages) {
  std::set<std::string> ids;
  for (const auto& message : messages) ids.merge(message.get_tool_response_ids());
  return ids;
}

bool is_final_output_call(const ToolRequest& request) {
  return request.tool_call.has_value() && request.tool_call->name == FINAL_OUTPUT_TOOL_NAME;
}

// The message at `at` with the unbroken runs of assistant messages right
// before and after it, as [first, last).
std::pair<std::size_t, std::size_t> sibling_range(std::span<const Message> messages, std::size_t at) {
  std::size_t first = at;
  while (first > 0 && messages[first - 1].role == conversation::Role::Assistant) --first;
  std::size_t last = at + 1;
  while (last < messages.size() && messages[last].role == conversation::Role::Assistant) ++last;
  return {first, last};
}

}  // namespace

base::Result<FinalOutputTool> FinalOutputTool::try_new(std::optional<base::Json> json_schema) {
  if (!json_schema) return std::unexpected(base::Error("json_schema is required"));
  if (!json_schema->is_object()) return std::unexpected(base::Error("json_schema must be an object"));
  if (json_schema->empty()) return std::unexpected(base::Error("empty json_schema is not allowed"));
  auto compiled = json_schema::compile(*json_schema);
  if (!compiled) return std::unexpected(std::move(compiled).error());
  return FinalOutputTool(std::move(*json_schema), std::move(*compiled));
}

mcp::Tool FinalOutputTool::tool() const {
  std::string description = fmt::format(
      "The final_output tool collects the final output for the user and provides validation for structured JSON "
      "final output against a predefined schema.\n"
      "\n"
      "This final_output tool MUST be called with the final output for the user.\n"
      "\n"
      "Purpose:\n"
      "- Collects the final output for the user\n"
      "- Ensures that final outputs conform to the expected JSON structure\n"
      "- Provides clear validation feedback when outputs don't match the schema\n"
      "\n"
      "Usage:\n"
      "- Call the `final_output` tool with your JSON final output passed as the argument.\n"
      "\n"
      "The expected JSON schema format is:\n"
      "\n"
      "{}\n"
      "\n"
      "When validation fails, you'll receive:\n"
      "- Specific validation errors\n"
      "- The expected format\n",
      base::to_pretty(json_schema_));
  return mcp::Tool{
      .name = std::string(FINAL_OUTPUT_TOOL_NAME),
      .description = std::move(description),
      .input_schema = json_schema_,
      .annotations = base::Json{{"title", "Final Output"},
                                {"readOnlyHint", false},
                                {"destructiveHint", false},
                                {"idempotentHint", true},
                                {"openWorldHint", false}},
  };
}

std::string FinalOutputTool::system_prompt() const {
  return fmt::format(
      "# Final Output Instructions\n"
      "\n"
      "You MUST use the `final_output` tool to collect the final output for the user rather than providing the "
      "output directly in your response.\n"
      "The final output MUST be a valid JSON object that is provided to the `final_output` tool when called and it "
      "must match the following schema:\n"
      "\n"
      "{}\n"
      "\n"
      "----\n",
      base::to_pretty(json_schema_));
}

conversation::ToolResult FinalOutputTool::execute_tool_call(const mcp::CallToolRequestParams& call) {
  if (call.name != FINAL_OUTPUT_TOOL_NAME)
    return std::unexpected(error(jsonrpc::kInvalidRequest, "Unknown tool: " + call.name));

  const base::Json output = call.arguments.value_or(base::Json(nullptr));
  auto errors = json_schema::validate(compiled_, output);
  if (!errors.empty()) {
    std::string lines;
    for (const auto& e : errors) {
      if (!lines.empty()) lines += '\n';
      lines += fmt::format("- {}: {}", e.instance_path, e.message);
    }
    return std::unexpected(
        error(jsonrpc::kInvalidParams,
              fmt::format("Validation failed:\n{}\n\nExpected format:\n{}\n\nPlease correct your output to match the "
                          "expected JSON schema and try again.",
                          lines, base::to_pretty(json_schema_))));
  }

  final_output_ = parsed_final_output_string(output);
  mcp::CallToolResult accepted;
  accepted.content.emplace_back(
      mcp::TextContent{std::string(FINAL_OUTPUT_CONTINUATION_MESSAGE), std::nullopt, std::nullopt});
  return accepted;
}

std::string FinalOutputTool::parsed_final_output_string(const base::Json& value) { return base::to_compact(value); }

std::optional<std::string> FinalOutputTool::successful_output(std::span<const Message> messages) {
  const auto answered = all_response_ids(messages);

  std::set<std::string> accepted;
  for (const auto& message : messages) {
    for (const auto& block : message.content) {
      const auto* response = block.as<ToolResponse>();
      if (!response || !response->tool_result || response->tool_result->is_error.value_or(false)) continue;
      for (const auto& item : response->tool_result->content) {
        const auto* text = std::get_if<mcp::TextContent>(&item);
        if (text && text->text == FINAL_OUTPUT_CONTINUATION_MESSAGE) {
          accepted.insert(response->id);
          break;
        }
      }
    }
  }

  for (std::size_t i = messages.size(); i-- > 0;) {
    const auto& content = messages[i].content;
    for (auto block = content.rbegin(); block != content.rend(); ++block) {
      const auto* request = block->as<ToolRequest>();
      if (!request || !accepted.contains(request->id) || !is_final_output_call(*request)) continue;
      std::string output = parsed_final_output_string(request->tool_call->arguments.value_or(base::Json::object()));
      auto [first, last] = sibling_range(messages, i);
      for (std::size_t j = first; j < last; ++j)
        for (const auto& id : messages[j].get_tool_request_ids())
          if (!answered.contains(id)) return std::nullopt;
      return output;
    }
  }
  return std::nullopt;
}

std::size_t FinalOutputTool::refused_calls(std::span<const Message> messages) {
  std::set<std::string> calls;
  for (const auto& message : messages)
    for (const auto& block : message.content)
      if (const auto* request = block.as<ToolRequest>(); request && is_final_output_call(*request))
        calls.insert(request->id);
  std::size_t refused = 0;
  for (const auto& message : messages)
    for (const auto& block : message.content) {
      const auto* response = block.as<ToolResponse>();
      if (response && calls.contains(response->id) &&
          (!response->tool_result || response->tool_result->is_error.value_or(false)))
        ++refused;
    }
  return refused;
}

bool FinalOutputTool::has_unanswered_siblings(std::span<const Message> messages, std::string_view request_id) {
  const auto answered = all_response_ids(messages);
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < messages.size() && !at; ++i)
    for (const auto& block : messages[i].content)
      if (const auto* request = block.as<ToolRequest>(); request && request->id == request_id) {
        at = i;
        break;
      }
  if (!at) return false;

  auto [first, last] = sibling_range(messages, *at);
  for (std::size_t j = first; j < last; ++j)
    for (const auto& block : messages[j].content) {
      const auto* request = block.as<ToolRequest>();
      if (request && request->id != request_id && !answered.contains(request->id) && !is_final_output_call(*request))
        return true;
    }
  return false;
}

namespace final_output_tool {

std::string structured_output_unsupported_message(std::string_view provider_name) {
  return fmt::format(
      "This recipe declares a structured `response`, but provider `{}` can't support it because it never receives "
      "nuvex's built-in `final_output` tool, so the model can never satisfy this recipe. Remove the entire "
      "`response` block from the recipe or run it with a different provider.",
      provider_name);
}

std::string final_output_missing_message(FinalOutputMiss last) {
  if (last == FinalOutputMiss::Refused)
    return fmt::format(
        "The model did not give the structured answer the recipe asks for: its `final_output` call was refused (an "
        "answer that fails the recipe's schema, or a call a hook denied) after {} chances to correct it.",
        MAX_FINAL_OUTPUT_REMINDERS);
  return fmt::format(
      "The model did not give the structured answer the recipe asks for: it ended its reply without calling the "
      "`final_output` tool after {} reminders.",
      MAX_FINAL_OUTPUT_REMINDERS);
}

std::string final_output_turn_limit_message(std::uint64_t max_turns) {
  return fmt::format(
      "The model did not give the structured answer the recipe asks for: it reached the maximum number of actions "
      "({}) before calling the `final_output` tool with a valid answer.",
      max_turns);
}

}  // namespace final_output_tool

}  // namespace nuvex::agents
