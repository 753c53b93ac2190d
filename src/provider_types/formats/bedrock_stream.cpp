#include "provider_types/formats/bedrock_stream.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "provider_types/formats/bedrock.hpp"
#include "provider_types/tool_arg_repair.hpp"

namespace nuvex::formats::bedrock {

namespace {

using conversation::Message;

constexpr std::size_t kTailChars = 80;

Message chunk(std::string_view message_id) { return Message::assistant().with_id(std::string(message_id)); }

std::optional<std::int32_t> block_index(const base::Json& payload) {
  auto it = payload.find("contentBlockIndex");
  if (it == payload.end() || !it->is_number_integer()) return std::nullopt;
  return static_cast<std::int32_t>(it->get<std::int64_t>());
}

std::optional<std::string> text_at(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::int32_t saturating_add(std::int32_t a, std::int64_t b) {
  const std::int64_t sum = std::int64_t{a} + b;
  return static_cast<std::int32_t>(std::min<std::int64_t>(sum, std::numeric_limits<std::int32_t>::max()));
}

std::optional<std::int32_t> count(const base::Json& usage, std::string_view key) {
  auto it = usage.find(key);
  if (it == usage.end() || !it->is_number_integer()) return std::nullopt;
  const auto v = it->get<std::int64_t>();
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::int32_t>::max()));
}

conversation::ToolCall finished_tool_call(const StreamingToolCall& tool) {
  if (base::trim_white_space(tool.input).empty()) {
    mcp::CallToolRequestParams call;
    call.name = tool.name;
    call.arguments = base::Json::object();
    return call;
  }
  auto parsed = base::parse_json(tool.input);
  if (parsed) return tool_call_from_input(tool.name, *parsed);
  auto explanation = provider_types::json::truncation_error_message(tool.input);
  return std::unexpected(mcp::ErrorData{
      -32602, explanation ? *explanation : "Could not parse tool arguments: " + tool.input, std::nullopt});
}

}  // namespace

conversation::Usage usage_from_bedrock(const base::Json& usage) {
  conversation::Usage out;
  if (!usage.is_object()) return out;
  const auto read = count(usage, "cacheReadInputTokens");
  const auto write = count(usage, "cacheWriteInputTokens");
  std::int32_t input = count(usage, "inputTokens").value_or(0);
  if (read) input = saturating_add(input, *read);
  if (write) input = saturating_add(input, *write);
  out.input_tokens = input;
  out.output_tokens = count(usage, "outputTokens").value_or(0);
  out.total_tokens = count(usage, "totalTokens").value_or(0);
  out.cache_read_input_tokens = read;
  out.cache_write_input_tokens = write;
  return out;
}

ProcessedEvent process_stream_event(StreamEvent event, StreamBlockState& state, std::string_view message_id) {
  ProcessedEvent out;
  const base::Json& p = event.payload;
  if (!p.is_object()) return out;
  if (event.type == "contentBlockStart") {
    const auto index = block_index(p);
    auto start = p.find("start");
    if (!index || start == p.end() || !start->is_object() || !start->contains("toolUse")) return out;
    const base::Json& tool = (*start)["toolUse"];
    state.tool_blocks[*index] = {text_at(tool, "toolUseId").value_or(""), text_at(tool, "name").value_or(""), ""};
  } else if (event.type == "contentBlockDelta") {
    const auto index = block_index(p);
    auto delta = p.find("delta");
    if (!index || delta == p.end() || !delta->is_object()) return out;
    if (auto text = text_at(*delta, "text")) {
      if (!text->empty()) out.messages.push_back(chunk(message_id).with_text(*text));
    } else if (delta->contains("toolUse")) {
      auto it = state.tool_blocks.find(*index);
      if (auto input = text_at((*delta)["toolUse"], "input"); input && it != state.tool_blocks.end())
        it->second.input += *input;
    } else if (delta->contains("reasoningContent")) {
      const base::Json& r = (*delta)["reasoningContent"];
      if (auto text = text_at(r, "text")) state.reasoning_blocks[*index].first += *text;
      else if (auto signature = text_at(r, "signature")) state.reasoning_blocks[*index].second += *signature;
      else if (auto redacted = text_at(r, "redactedContent")) {
        auto bytes = base::base64_decode(*redacted);
        state.redacted_blocks[*index] += bytes ? *bytes : std::string();
      }
    }
  } else if (event.type == "contentBlockStop") {
    const auto index = block_index(p);
    if (!index) return out;
    if (auto node = state.reasoning_blocks.extract(*index); !node.empty()) {
      auto& [text, signature] = node.mapped();
      if (!text.empty() || !signature.empty())
        out.messages.push_back(chunk(message_id).with_thinking(std::move(text), std::move(signature)));
    }
    if (auto node = state.redacted_blocks.extract(*index); !node.empty() && !node.mapped().empty())
      out.messages.push_back(chunk(message_id).with_redacted_thinking(base::base64_encode(node.mapped())));
    if (auto node = state.tool_blocks.extract(*index); !node.empty()) {
      const auto& tool = node.mapped();
      out.messages.push_back(chunk(message_id).with_tool_request(tool.id, finished_tool_call(tool)));
    }
  } else if (event.type == "messageStop") {
    if (auto reason = text_at(p, "stopReason")) state.stop_reason = std::move(*reason);
  } else if (event.type == "metadata") {
    if (auto usage = p.find("usage"); usage != p.end() && usage->is_object()) out.usage = usage_from_bedrock(*usage);
  }
  return out;
}

std::vector<Message> flush_incomplete_tool_blocks(StreamBlockState& state, bool max_tokens,
                                                  std::string_view message_id) {
  std::vector<Message> out;
  const std::string_view explanation =
      max_tokens ? "The model's response was truncated because it reached the output token limit while generating "
                   "this tool call. Try increasing max_tokens for this provider or breaking the task into smaller "
                   "steps."
                 : "A tool call was not completed before the stream ended. Try resending your message or breaking "
                   "the task into smaller steps.";
  for (auto& [index, tool] : state.tool_blocks) {
    const std::size_t chars = base::count_code_points(tool.input);
    const std::size_t from = chars > kTailChars ? base::code_point_offset(tool.input, chars - kTailChars) : 0;
    std::string text = fmt::format("{}\nReceived {} characters of arguments; cut off at: \u2026{}", explanation, chars,
                                   std::string_view(tool.input).substr(from));
    out.push_back(chunk(message_id).with_tool_request(
        tool.id, std::unexpected(mcp::ErrorData{-32602, std::move(text), std::nullopt})));
  }
  state.tool_blocks.clear();
  return out;
}

}  // namespace nuvex::formats::bedrock
