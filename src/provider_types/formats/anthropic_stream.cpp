#include "provider_types/formats/anthropic_stream.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "provider_types/formats/anthropic_usage.hpp"
#include "provider_types/formats/stream_pump.hpp"
#include "provider_types/tool_arg_repair.hpp"

namespace nuvex::formats::anthropic {

namespace {

using base::Result;
using conversation::Message;
using conversation::MessageContentBlock;
using conversation::ProviderUsage;
using conversation::ToolCall;
using provider_types::MessageStream;
using provider_types::ProviderError;
using Object = Json::object_t;

constexpr std::int32_t kInvalidParams = -32602;
constexpr std::size_t kArgumentTailChars = 80;

constexpr std::string_view kIncompleteToolCall =
    "A tool call was not completed before the stream ended. Try resending your message or breaking the task into "
    "smaller steps.";
constexpr std::string_view kTruncatedToolCall =
    "The model's response was truncated \u2014 it hit the output token limit while generating this tool call. Try "
    "increasing max_tokens for this provider or breaking the task into smaller steps.";
constexpr std::string_view kNoRefusalDetails = "No additional details were provided.";

const Json kNull;

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  for (const auto& [k, m] : value.get_ref<const Object&>())
    if (k == key) return &m;
  return nullptr;
}

Json* member(Json& value, std::string_view key) {
  return const_cast<Json*>(member(static_cast<const Json&>(value), key));
}

const std::string* text_of(const Json* value) {
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::string text_or_empty(const Json* value) {
  const std::string* text = text_of(value);
  return text ? *text : std::string();
}

// How many characters of argument text arrived, and the last of them, so the
// user sees where the model stopped. Characters are Unicode scalar values,
// never cut in the middle.
std::string arguments_detail(std::string_view arguments) {
  const std::size_t chars = base::count_code_points(arguments);
  const std::size_t skip = chars > kArgumentTailChars ? chars - kArgumentTailChars : 0;
  return fmt::format("\nReceived {} characters of arguments; cut off at: \u2026{}", chars,
                     arguments.substr(base::code_point_offset(arguments, skip)));
}

mcp::ErrorData invalid_params(std::string message) {
  return mcp::ErrorData{.code = kInvalidParams, .message = std::move(message), .data = std::nullopt};
}

// The one piece of a "content_block_delta" this reader acts on.
enum class DeltaKind { Text, InputJson, Thinking, Signature };

struct DeltaPiece {
  DeltaKind kind;
  std::string* text;
};

Result<DeltaPiece> decode_delta(Json* delta) {
  static constexpr std::string_view kTypes[] = {"text_delta", "input_json_delta", "thinking_delta", "signature_delta"};
  static constexpr std::string_view kFields[] = {"text", "partial_json", "thinking", "signature"};
  if (!delta || !delta->is_object())
    return std::unexpected(base::invalid_type(delta ? *delta : kNull, "internally tagged enum ContentBlockDelta"));
  const std::string* type = text_of(member(*delta, "type"));
  if (!type) {
    if (const Json* t = member(*delta, "type")) return std::unexpected(base::invalid_type(*t, "a string"));
    return std::unexpected(base::missing_field("type"));
  }
  for (std::size_t i = 0; i < std::size(kTypes); ++i) {
    if (*type != kTypes[i]) continue;
    Json* field = member(*delta, kFields[i]);
    if (!field) return std::unexpected(base::missing_field(kFields[i]));
    if (!field->is_string()) return std::unexpected(base::invalid_type(*field, "a string"));
    return DeltaPiece{static_cast<DeltaKind>(i), &field->get_ref<std::string&>()};
  }
  return std::unexpected(base::unknown_variant(*type, kTypes));
}

struct StreamingToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

struct ThinkingState {
  std::string thinking;
  std::string signature;
};

class AnthropicStreamDecoder : public StreamPump<AnthropicStreamDecoder> {
 public:
  AnthropicStreamDecoder(base::Stream<Result<std::string>> input, bool whole_lines)
      : StreamPump(BodyLines(std::move(input), whole_lines)) {}

 private:
  friend StreamPump;
  using StreamPump::emit;

  void on_end() { end_of_stream(); }

  void on_input(std::string_view line) {
    // Shorter lines cannot hold "data:"; blank, comment and event-name lines
    // fail the prefix test.
    if (line.size() < 5 || !line.starts_with("data:")) return;
    const std::string_view payload = line.substr(line.size() > 5 && line[5] == ' ' ? 6 : 5);
    if (base::trim_white_space(payload) == "[DONE]") return end_of_stream();

    auto parsed = base::parse_json(payload);
    if (!parsed) return parse_failure(parsed.error(), payload);
    Json& event = *parsed;
    if (!event.is_object()) return parse_failure(base::invalid_type(event, "struct StreamingEvent"), payload);
    const Json* type_value = member(event, "type");
    if (!type_value) return parse_failure(base::missing_field("type"), payload);
    if (!type_value->is_string()) return parse_failure(base::invalid_type(*type_value, "a string"), payload);
    const std::string_view type = type_value->get_ref<const std::string&>();

    if (type == "content_block_delta") on_block_delta(event);
    else if (type == "message_start") on_message_start(event);
    else if (type == "content_block_start") on_block_start(event);
    else if (type == "content_block_stop") on_block_stop(event);
    else if (type == "message_delta") on_message_delta(event);
    else if (type == "message_stop") on_message_stop(event);
    else if (base::log::enabled(base::log::Level::Debug))
      base::log::debug(fmt::format("Unknown streaming event type: {}", type));
  }

  static void parse_failure(const base::Error& error, std::string_view payload) {
    if (base::log::enabled(base::log::Level::Debug))
      base::log::debug(fmt::format("Failed to parse streaming event: {} - Line: {}", error.message(), payload));
  }

  void on_message_start(const Json& data) {
    const Json* found = member(data, "message");
    const Json& message = found ? *found : kNull;
    additional_ = get_additional_data(message);
    if (auto transformations = input_transformations(message)) {
      if (!additional_) additional_ = Json::object();
      (*additional_)["input_transformations"] = std::move(*transformations);
    }
    if (const std::string* id = text_of(member(message, "id"))) message_id_ = *id;
    if (const Json* raw = member(message, "usage")) {
      const std::string* model = text_of(member(message, "model"));
      usage_ = provider_usage_with_cost(model ? *model : "unknown", get_usage(*raw), *raw, std::nullopt);
    }
  }

  void on_block_start(const Json& data) {
    const Json* block = member(data, "content_block");
    const std::string* type = text_of(block ? member(*block, "type") : nullptr);
    if (!type) return;
    if (*type == "tool_use") {
      const auto index = block_index(data);
      const std::string* id = text_of(member(*block, "id"));
      const std::string* name = text_of(member(*block, "name"));
      if (index && id && name) calls_[*index] = StreamingToolCall{*id, *name, std::string()};
    } else if (*type == "thinking") {
      thinking_ = ThinkingState{text_or_empty(member(*block, "thinking")), text_or_empty(member(*block, "signature"))};
    } else if (*type == "redacted_thinking") {
      if (const std::string* redacted = text_of(member(*block, "data")))
        emit(message().with_redacted_thinking(*redacted));
      else base::log::warn("redacted_thinking block missing 'data' field");
    }
  }

  void on_block_delta(Json& data) {
    auto piece = decode_delta(member(data, "delta"));
    if (!piece) {
      if (base::log::enabled(base::log::Level::Debug))
        base::log::debug("Unknown content_block_delta type: " + piece.error().message());
      return;
    }
    std::string& text = *piece->text;
    switch (piece->kind) {
      case DeltaKind::Text: {
        Message m = message();
        m.content.push_back(MessageContentBlock::text(std::move(text)));
        return emit(std::move(m));
      }
      case DeltaKind::InputJson:
        if (const auto index = block_index(data))
          if (auto it = calls_.find(*index); it != calls_.end()) it->second.arguments += text;
        return;
      case DeltaKind::Thinking:
        if (thinking_) thinking_->thinking += text;
        return;
      case DeltaKind::Signature:
        if (thinking_) thinking_->signature += text;
        return;
    }
  }

  void on_block_stop(const Json& data) {
    // Reasoning blocks are not nested, so any stop ends the one being read.
    if (thinking_) {
      ThinkingState state = std::move(*thinking_);
      thinking_.reset();
      if (!state.thinking.empty() || !state.signature.empty())
        emit(message().with_thinking(std::move(state.thinking), std::move(state.signature)));
    }
    const auto index = block_index(data);
    if (!index) return;
    auto it = calls_.find(*index);
    if (it == calls_.end()) return;
    StreamingToolCall call = std::move(it->second);
    calls_.erase(it);
    emit_tool_request(std::move(call.id), completed_call(std::move(call.name), call.arguments), *index);
  }

  static ToolCall completed_call(std::string name, std::string_view arguments) {
    std::optional<Json> parsed =
        arguments.empty() ? std::optional<Json>(Json::object()) : provider_types::json::parse_tool_arguments(arguments);
    // A value that is no object is no argument list either: the model hears
    // what it sent rather than the tool running without its arguments.
    if (parsed && parsed->is_object()) {
      mcp::CallToolRequestParams params;
      params.name = std::move(name);
      params.arguments = std::move(*parsed);
      return params;
    }
    if (auto message = provider_types::json::truncation_error_message(arguments))
      return std::unexpected(invalid_params(std::move(*message)));
    return std::unexpected(invalid_params(fmt::format("Could not parse tool arguments: {}", arguments)));
  }

  void on_message_delta(const Json& data) {
    if (const Json* raw = member(data, "usage")) {
      const auto delta = get_usage(*raw);
      if (usage_) {
        const auto merged = merge_delta_usage(usage_->usage, delta, *raw);
        usage_ = provider_usage_with_cost(std::move(usage_->model), merged, *raw, usage_->cost);
      } else {
        const std::string* model = text_of(member(data, "model"));
        usage_ = provider_usage_with_cost(model ? *model : "unknown", delta, *raw, std::nullopt);
      }
    }
    const Json* delta = member(data, "delta");
    if (!delta) return;
    const Json* details = member(*delta, "stop_details");
    if (details && details->is_null()) details = nullptr;
    const std::string* reason = text_of(member(*delta, "stop_reason"));
    if (!stop_reason_ && reason) stop_reason_ = *reason;
    if (reason && *reason == "refusal") return refuse(details);
    if (details) {
      Message m = message();
      m.content.push_back(
          MessageContentBlock::text("The provider ended the response with: " + base::to_compact(*details)));
      emit(std::move(m));
    }
  }

  void refuse(const Json* details) {
    std::string explanation;
    if (const std::string* text = text_of(details ? member(*details, "explanation") : nullptr)) explanation = *text;
    else if (details) explanation = base::to_compact(*details);
    else explanation = kNoRefusalDetails;
    std::optional<std::string> category;
    if (const std::string* text = text_of(details ? member(*details, "category") : nullptr)) category = *text;

    if (usage_) {
      ProviderUsage usage = std::move(*usage_);
      usage_.reset();
      usage.finish_reasons = std::vector<std::string>{"refusal"};
      usage.response_id = message_id_;
      usage.extra_data = additional_;
      emit(std::nullopt, std::move(usage));
    }
    emit_error(ProviderError::refusal(std::move(explanation), std::move(category)));
  }

  void on_message_stop(const Json& data) {
    if (const Json* raw = member(data, "usage")) {
      const std::string* model = text_of(member(data, "model"));
      const std::optional<double> earlier = usage_ ? usage_->cost : std::nullopt;
      usage_ = provider_usage_with_cost(model ? *model : "unknown", get_usage(*raw), *raw, earlier);
    }
    end_of_stream();
  }

  void end_of_stream() {
    end();
    const bool output_limit = stop_reason_ == "max_tokens";
    // The map keeps its keys in ascending order.
    for (auto& [index, call] : calls_) {
      std::string text(output_limit ? kTruncatedToolCall : kIncompleteToolCall);
      text += arguments_detail(call.arguments);
      emit_tool_request(std::move(call.id), std::unexpected(invalid_params(std::move(text))), index);
    }
    calls_.clear();
    if (output_limit) {
      Message m = message();
      m.metadata.output_token_limit_reached = true;
      emit(std::move(m));
    }
    if (usage_) {
      ProviderUsage usage = std::move(*usage_);
      usage_.reset();
      if (stop_reason_) usage.finish_reasons = std::vector<std::string>{*stop_reason_};
      if (message_id_) usage.response_id = message_id_;
      usage.extra_data = std::move(additional_);
      emit(std::nullopt, std::move(usage));
    }
  }

  void emit_tool_request(std::string id, ToolCall call, std::int32_t index) {
    Message m = message();
    m.content.push_back(
        MessageContentBlock::tool_request_with_provider_index(std::move(id), std::move(call), std::nullopt, index));
    emit(std::move(m));
  }

  // A new assistant message under the reply's id.
  Message message() const {
    Message m = Message::assistant();
    m.id = message_id_;
    return m;
  }

  void emit(Message message) { emit(std::move(message), std::nullopt); }

  std::optional<std::string> message_id_;
  std::optional<ProviderUsage> usage_;
  std::optional<Json> additional_;
  std::optional<std::string> stop_reason_;  // the first one reported
  std::optional<ThinkingState> thinking_;
  std::map<std::int32_t, StreamingToolCall> calls_;
};

MessageStream decode(base::Stream<Result<std::string>> input, bool whole_lines) {
  return pump_stream<AnthropicStreamDecoder>(std::move(input), whole_lines);
}

}  // namespace

std::optional<std::int32_t> block_index(const Json& data) {
  const Json* index = member(data, "index");
  if (!index) return std::nullopt;
  std::int64_t value = 0;
  if (index->is_number_unsigned()) {
    const auto u = index->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    value = static_cast<std::int64_t>(u);
  } else if (index->is_number_integer()) {
    value = index->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  // The low 32 bits, read as signed; the unsigned route is well defined.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

MessageStream response_to_streaming_message(base::Stream<Result<std::string>> body) {
  return decode(std::move(body), false);
}

MessageStream response_to_streaming_message_from_lines(base::Stream<Result<std::string>> lines) {
  return decode(std::move(lines), true);
}

}  // namespace nuvex::formats::anthropic
