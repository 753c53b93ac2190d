#include "provider_types/formats/openai_responses.hpp"

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "provider_types/conversation/text_utils.hpp"
#include "provider_types/tool_arg_repair.hpp"

namespace nuvex::formats {

namespace {

using conversation::Message;
using conversation::MessageContentBlock;
using conversation::ToolCall;
using conversation::ToolRequest;

constexpr std::int32_t kInvalidParams = -32602;
constexpr std::string_view kDuplicateKey =
    "Responses tool arguments contain duplicate key after Unicode tag sanitization";

// Tag characters U+E0000..U+E007F are F3 A0 80 80 .. F3 A0 81 BF in UTF-8.
bool contains_unicode_tag(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const void* hit = std::memchr(text.data() + i, 0xF3, text.size() - i);
    if (hit == nullptr) return false;
    i = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    if (i + 3 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xA0 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0x80 &&
        (static_cast<unsigned char>(text[i + 3]) & 0xC0) == 0x80)
      return true;
    ++i;
  }
  return false;
}

// Arguments are mostly free of tag characters, so nothing is copied unless
// something has to change.
base::Result<void> sanitize_in_place(Json& value) {
  if (value.is_string()) {
    auto& s = value.get_ref<std::string&>();
    if (contains_unicode_tag(s)) s = conversation::strip_unicode_tags(s);
  } else if (value.is_array()) {
    for (auto& element : value) NUVEX_TRY(sanitize_in_place(element));
  } else if (value.is_object()) {
    auto& members = value.get_ref<Json::object_t&>();
    bool keys_clean = true;
    for (const auto& [k, _] : members) keys_clean = keys_clean && !contains_unicode_tag(k);
    if (keys_clean) {
      // An object never holds a key twice, so only changed keys can collide.
      for (auto& [_, member] : members) NUVEX_TRY(sanitize_in_place(member));
      return {};
    }
    Json rebuilt = Json::object();
    for (auto& [k, member] : members) {
      std::string key = conversation::strip_unicode_tags(k);
      if (rebuilt.contains(key)) return base::fail(std::string(kDuplicateKey));
      NUVEX_TRY(sanitize_in_place(member));
      rebuilt.emplace(std::move(key), std::move(member));
    }
    value = std::move(rebuilt);
  }
  return {};
}

Json object_or_empty(Json value) { return value.is_object() ? std::move(value) : Json::object(); }

ToolRequest tool_request(std::string id, ToolCall call) {
  return ToolRequest{std::move(id), std::move(call), std::nullopt, std::nullopt};
}

// A function call, or a tool-call part of a streamed message, whose
// arguments arrive as text.
base::Result<MessageContentBlock> text_arguments_request(std::string_view raw_id, std::string_view name,
                                                         std::string_view arguments, SeenToolIds& seen) {
  std::string id = NUVEX_TRY(sanitize_tool_request_id(raw_id, seen));
  std::optional<Json> parsed = NUVEX_TRY(parse_tool_arguments(arguments));
  if (!parsed) {
    // Running the tool with no arguments in place of unreadable ones would
    // act on a guess; the model is told what it sent instead.
    std::string message = provider_types::json::truncation_error_message(arguments).value_or(
        "Could not interpret tool use parameters for id " + id);
    return tool_request(std::move(id), std::unexpected(mcp::ErrorData{kInvalidParams, std::move(message), {}}));
  }
  mcp::CallToolRequestParams call;
  call.name = conversation::strip_unicode_tags(name);
  call.arguments = object_or_empty(std::move(*parsed));
  return tool_request(std::move(id), std::move(call));
}

base::Result<MessageContentBlock> function_call_request(const FunctionCallItem& call, SeenToolIds& seen) {
  const std::optional<std::string>& id = call.call_id ? call.call_id : call.id;
  if (!id) return base::fail("Responses function_call output missing call_id and id");
  return text_arguments_request(*id, call.name, call.arguments, seen);
}

base::Result<MessageContentBlock> input_request(const ResponseContentBlock::ToolCall& call, SeenToolIds& seen) {
  std::string id = NUVEX_TRY(sanitize_tool_request_id(call.id, seen));
  mcp::CallToolRequestParams params;
  params.name = conversation::strip_unicode_tags(call.name);
  params.arguments = object_or_empty(NUVEX_TRY(sanitize_tool_arguments(call.input)));
  return tool_request(std::move(id), std::move(params));
}

// Shared by whole and streamed replies; they differ only in how a tool-call
// part carries its arguments, and in that streamed answer text has already
// gone out as deltas.
template <class Content>
base::Result<std::vector<MessageContentBlock>> output_blocks(const std::vector<OutputItem<Content>>& items,
                                                             bool text_streamed) {
  using Item = OutputItem<Content>;
  std::vector<MessageContentBlock> blocks;
  SeenToolIds seen;
  const auto push_text = [&](std::string_view text) {
    if (text_streamed) return;
    if (std::string clean = conversation::sanitize_unicode_tags(text); !clean.empty())
      blocks.push_back(MessageContentBlock::text(std::move(clean)));
  };

  for (const auto& item : items) {
    if (const auto* reasoning = std::get_if<typename Item::Reasoning>(&item.value)) {
      if (auto block = reasoning_from_summary(reasoning->summary)) blocks.push_back(std::move(*block));
    } else if (const auto* call = std::get_if<typename Item::FunctionCall>(&item.value)) {
      blocks.push_back(NUVEX_TRY(function_call_request(*call, seen)));
    } else {
      for (const auto& part : std::get<typename Item::Message>(item.value).content) {
        using Part = std::remove_cvref_t<decltype(part)>;
        if (const auto* text = std::get_if<typename Part::OutputText>(&part.value)) {
          push_text(text->text);
        } else if (const auto* refusal = std::get_if<typename Part::Refusal>(&part.value)) {
          push_text(refusal->refusal);
        } else if (const auto* thought = std::get_if<typename Part::ReasoningText>(&part.value)) {
          if (std::string clean = conversation::sanitize_unicode_tags(thought->text); !clean.empty())
            blocks.push_back(MessageContentBlock::thinking(std::move(clean), ""));
        } else {
          const auto& tool = std::get<typename Part::ToolCall>(part.value);
          if constexpr (std::is_same_v<Part, ContentBlockPart>)
            blocks.push_back(NUVEX_TRY(text_arguments_request(tool.id, tool.name, tool.arguments, seen)));
          else
            blocks.push_back(NUVEX_TRY(input_request(tool, seen)));
        }
      }
    }
  }
  return blocks;
}

}  // namespace

base::Result<Message> responses_api_to_message(const ResponsesApiResponse& response) {
  Message message = Message::assistant();
  message.id = response.id;
  message.content = NUVEX_TRY(output_blocks(response.output, false));
  return message;
}

conversation::Usage get_responses_usage(const ResponsesApiResponse& response) {
  return get_responses_usage(response.usage);
}

conversation::Usage get_responses_usage(const std::optional<ResponseUsage>& usage) {
  conversation::Usage out;
  if (!usage) return out;
  out.input_tokens = usage->input_tokens;
  out.output_tokens = usage->output_tokens;
  out.total_tokens = usage->total_tokens;
  if (const auto& details = usage->input_tokens_details) {
    out.cache_read_input_tokens = details->cached_tokens;
    out.cache_write_input_tokens = details->cache_write_tokens;
  }
  return out;
}

base::Result<std::vector<MessageContentBlock>> process_streaming_output_items(
    const std::vector<ResponseOutputItemInfo>& items, bool text_streamed) {
  return output_blocks(items, text_streamed);
}

std::optional<MessageContentBlock> reasoning_from_summary(const std::vector<SummaryText>& summary) {
  std::string joined;
  for (std::size_t i = 0; i < summary.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += conversation::sanitize_unicode_tags(summary[i].text);
  }
  if (joined.empty()) return std::nullopt;
  return MessageContentBlock::thinking(std::move(joined), "");
}

base::Result<std::string> sanitize_tool_request_id(std::string_view id, SeenToolIds& seen) {
  std::string clean = conversation::strip_unicode_tags(id);
  if (!seen.insert(clean).second)
    return base::fail("Responses tool calls contain duplicate ID after Unicode tag sanitization");
  return clean;
}

base::Result<std::optional<Json>> parse_tool_arguments(std::string_view arguments) {
  // The shared repair reads plain JSON first and only then tries its fixes,
  // so well-formed arguments come back as they are.
  std::optional<Json> parsed = provider_types::json::parse_tool_arguments(arguments);
  if (!parsed) return std::optional<Json>();
  NUVEX_TRY(sanitize_in_place(*parsed));
  return parsed;
}

base::Result<Json> sanitize_tool_arguments(Json value) {
  NUVEX_TRY(sanitize_in_place(value));
  return value;
}

bool response_reached_output_token_limit(std::string_view status,
                                         const std::optional<ResponseIncompleteDetails>& details) {
  return status == "incomplete" && details && details->reason &&
         (*details->reason == "max_tokens" || *details->reason == "max_output_tokens");
}

}  // namespace nuvex::formats
