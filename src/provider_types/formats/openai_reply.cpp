#include "provider_types/formats/openai_reply.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "provider_types/thinking.hpp"
#include "provider_types/tool_arg_repair.hpp"

namespace nuvex::formats::openai {

namespace {

using conversation::Message;
using conversation::MessageContentBlock;
using conversation::ToolCall;
using conversation::ToolRequest;

constexpr std::int32_t kInvalidRequest = -32600;
constexpr std::int32_t kInvalidParams = -32602;

const Json* member(const Json* value, std::string_view key) {
  if (!value || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}
const Json* member(const Json& value, std::string_view key) { return member(&value, key); }

const std::string* text_of(const Json* value) {
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::optional<std::int64_t> whole_number(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

// Counts wider than 32 bits keep their low 32 bits, as the wire readers of
// other clients do; conversion through the unsigned type is well defined.
std::optional<std::int32_t> count(const Json* value) {
  const auto n = whole_number(value);
  if (!n) return std::nullopt;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*n)));
}

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = std::int64_t{a} + std::int64_t{b};
  if (sum > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (sum < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(sum);
}

std::string_view kind_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "a number";
  }
}

mcp::ErrorData error_data(std::int32_t code, std::string message) {
  return mcp::ErrorData{.code = code, .message = std::move(message), .data = std::nullopt};
}

// A JSON pointer step "0": the first element of an array, or the member "0"
// of an object.
const Json* first_choice_by_pointer(const Json* choices) {
  if (!choices) return nullptr;
  if (choices->is_array()) return choices->empty() ? nullptr : &(*choices)[0];
  return member(choices, "0");
}

MessageContentBlock tool_request(const Json& call, bool length_cut) {
  const std::string* id_text = text_of(member(call, "id"));
  std::string id = id_text ? *id_text : std::string();
  const Json* function = member(call, "function");
  const std::string* name_text = text_of(member(function, "name"));
  std::string name = name_text ? *name_text : std::string();
  const std::string* arguments_text = text_of(member(function, "arguments"));
  const std::string_view arguments =
      arguments_text && !arguments_text->empty() ? std::string_view(*arguments_text) : std::string_view("{}");

  std::optional<Json> metadata;
  if (call.is_object()) {
    for (const auto& [key, value] : call.items()) {
      if (key == "id" || key == "function" || key == "type" || key == "index") continue;
      if (!metadata) metadata = Json::object();
      (*metadata)[key] = value;
    }
  }

  ToolCall tool_call = [&]() -> ToolCall {
    if (length_cut) return std::unexpected(output_token_limit_tool_error(name, id));
    if (name.empty())
      return std::unexpected(
          error_data(kInvalidRequest, "The provided function name was empty; a tool call must name a tool"));
    return tool_call_from_arguments(name, id, arguments);
  }();
  return ToolRequest{std::move(id), std::move(tool_call), std::move(metadata), std::nullopt};
}

}  // namespace

Result<Message> response_to_message(const Json& response) {
  const Json* choices = member(response, "choices");
  const std::string* finish = text_of(member(first_choice_by_pointer(choices), "finish_reason"));
  const bool length_cut = finish && *finish == "length";

  const Json* message = nullptr;
  if (choices && choices->is_array() && !choices->empty()) message = member((*choices)[0], "message");
  if (!message) {
    if (const Json* error = member(response, "error")) {
      const std::string* text = text_of(member(error, "message"));
      return base::fail(fmt::format("API error: {}", text ? std::string_view(*text) : "Unknown error"));
    }
    return base::fail("No message in API response. This may indicate a quota limit or other restriction.");
  }

  std::vector<MessageContentBlock> blocks;
  // A null "reasoning_content" still wins over "reasoning": the provider
  // chose that key and said nothing.
  const Json* reasoning = member(message, "reasoning_content");
  if (!reasoning) reasoning = member(message, "reasoning");
  bool native_reasoning = false;
  if (const std::string* text = text_of(reasoning); text && !text->empty()) {
    blocks.push_back(MessageContentBlock::thinking(*text, ""));
    native_reasoning = true;
  }

  if (const std::string* content = text_of(member(message, "content"))) {
    auto [visible, thinking] = provider_types::thinking::split_think_blocks(*content);
    if (!native_reasoning && !thinking.empty())
      blocks.push_back(MessageContentBlock::thinking(std::move(thinking), ""));
    if (!visible.empty()) blocks.push_back(MessageContentBlock::text(std::move(visible)));
  }

  if (const Json* calls = member(message, "tool_calls"); calls && calls->is_array())
    for (const Json& call : *calls) blocks.push_back(tool_request(call, length_cut));

  Message out = Message::assistant();
  out.content = std::move(blocks);
  out.metadata.output_token_limit_reached = length_cut;
  return out;
}

conversation::Usage get_usage(const Json& value) {
  const Json* nested = member(value, "usage");
  const Json& usage = nested && nested->is_object() ? *nested : value;
  const Json* details = member(usage, "prompt_tokens_details");

  auto first = [](std::optional<std::int32_t> a, std::optional<std::int32_t> b) { return a ? a : b; };
  conversation::Usage out;
  out.input_tokens = first(count(member(usage, "prompt_tokens")), count(member(usage, "prompt_eval_count")));
  out.output_tokens = first(count(member(usage, "completion_tokens")), count(member(usage, "eval_count")));
  out.cache_read_input_tokens =
      first(count(member(usage, "cache_read_input_tokens")), count(member(details, "cached_tokens")));
  out.cache_write_input_tokens =
      first(count(member(usage, "cache_creation_input_tokens")), count(member(details, "cache_write_tokens")));
  out.total_tokens = count(member(usage, "total_tokens"));
  if (!out.total_tokens) {
    if (out.input_tokens && out.output_tokens)
      out.total_tokens = saturating_add(*out.input_tokens, *out.output_tokens);
    else
      out.total_tokens = first(out.input_tokens, out.output_tokens);
  }
  return out;
}

std::optional<double> get_cost(const Json& usage) {
  const Json* cost = member(usage, "cost");
  if (!cost || !cost->is_number()) return std::nullopt;
  const double value = cost->get<double>();
  // -0.0 compares equal to zero and passes: it is no charge, not a refund.
  if (!std::isfinite(value) || value < 0.0) return std::nullopt;
  return value;
}

void record_response_metadata(conversation::ProviderUsage& usage, const Json& response) {
  const std::string* id = text_of(member(response, "id"));
  usage.response_id = id ? std::optional<std::string>(*id) : std::nullopt;

  const Json* choices = member(response, "choices");
  if (!choices || !choices->is_array()) return;
  std::vector<std::string> reasons;
  for (const Json& choice : *choices)
    if (const std::string* reason = text_of(member(choice, "finish_reason"))) reasons.push_back(*reason);
  if (!reasons.empty()) usage.finish_reasons = std::move(reasons);
}

Message output_token_limit_marker(std::optional<std::string> message_id) {
  Message out = Message::assistant();
  out.id = std::move(message_id);
  out.metadata.output_token_limit_reached = true;
  return out;
}

mcp::ErrorData output_token_limit_tool_error(std::string_view name, std::string_view id) {
  return error_data(kInvalidParams,
                    fmt::format("Tool arguments for {} (id {}) were truncated because the model reached its "
                                "output token limit",
                                name, id));
}

ToolCall tool_call_from_arguments(std::string_view name, std::string_view id, std::string_view arguments) {
  auto parsed = provider_types::json::parse_tool_arguments(arguments);
  if (parsed && parsed->is_object()) {
    mcp::CallToolRequestParams params;
    params.name = std::string(name);
    params.arguments = std::move(*parsed);
    return params;
  }
  if (parsed)
    return std::unexpected(error_data(
        kInvalidParams, fmt::format("Tool arguments for {} (id {}) must be a JSON object, got {}. Raw arguments: '{}'",
                                    name, id, kind_name(*parsed), arguments)));
  if (auto message = provider_types::json::truncation_error_message(arguments))
    return std::unexpected(error_data(kInvalidParams, std::move(*message)));
  return std::unexpected(
      error_data(kInvalidParams, fmt::format("Could not interpret tool use parameters for id {}", id)));
}

}  // namespace nuvex::formats::openai
