#include "provider_types/formats/openai_stream.hpp"

#include <charconv>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/record_codec.hpp"
#include "base/utf8.hpp"
#include "provider_types/formats/openai_reply.hpp"
#include "provider_types/formats/stream_pump.hpp"
#include "provider_types/thinking.hpp"

namespace nuvex::formats::openai {

namespace {

using conversation::Message;
using conversation::MessageContentBlock;
using conversation::ProviderUsage;
using provider_types::MessageStream;
using provider_types::MessageStreamChunk;
using provider_types::MessageStreamItem;
using provider_types::ProviderError;
using Object = Json::object_t;

constexpr std::size_t kMaxErrorTextChars = 500;

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  for (const auto& [k, m] : value.get_ref<const Object&>())
    if (k == key) return &m;
  return nullptr;
}

const std::string* text_of(const Json* value) {
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::string quoted(std::string_view text) { return base::to_compact(Json(std::string(text))); }

ProviderError decode_error(std::string_view reason, std::string_view data) {
  return ProviderError::stream_decode_error(
      fmt::format("Failed to parse streaming chunk: {}: {}", reason, quoted(data)));
}

// A whole number, or a text that is one signed decimal integer and nothing else.
std::optional<std::int64_t> status_value(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  const std::string* text = text_of(v);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // from_chars takes a leading '-' but not '+'.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// What a JSON object without "choices" is: an error report, or nothing to
// read (a keep-alive or progress note).
std::optional<ProviderError> error_report(const Json& value) {
  std::optional<std::int64_t> status;
  for (std::string_view key : {"status", "statusCode", "code"})
    if ((status = status_value(member(value, key)))) break;
  const std::string* type = text_of(member(value, "type"));
  const Json* detail = member(value, "detail");
  const bool is_error = (status && *status >= 400) || (type && *type == "error") || (detail && !detail->is_null());
  if (!is_error) return std::nullopt;

  std::optional<std::string> text;
  for (std::string_view key : {"message", "detail", "error"})
    if (const Json* v = member(value, key); v && (text = stream_error_text(*v))) break;
  if (text) return ProviderError::server_error(std::move(*text));
  if (status) return ProviderError::server_error(fmt::format("Gateway returned status {} mid-stream", *status));
  return ProviderError::server_error("Unknown server error");
}

Message assistant_message(std::vector<MessageContentBlock> blocks, std::optional<std::string> id, bool limit_reached) {
  Message m = Message::assistant();
  m.id = std::move(id);
  m.content = std::move(blocks);
  m.metadata.output_token_limit_reached = limit_reached;
  return m;
}

struct PendingToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  Json extra;  // an object, possibly empty
};

class ChatStreamDecoder : public StreamPump<ChatStreamDecoder> {
 public:
  ChatStreamDecoder(base::Stream<Result<std::string>> input, bool whole_lines)
      : StreamPump(BodyLines(std::move(input), whole_lines)) {}

 private:
  friend StreamPump;

  void on_end() {
    if (in_burst_) finish_tool_calls();
    end_of_stream();
  }

  void on_input(std::string_view line) {
    const auto payload = strip_data_prefix(line);
    if (!payload || payload->empty()) return;
    if (*payload == "[DONE]") return on_end();
    auto parsed = parse_streaming_chunk(*payload);
    if (!parsed) return emit_error(std::move(parsed.error()));
    if (!*parsed) return;
    if (in_burst_) burst_chunk(**parsed);
    else main_chunk(**parsed);
  }

  void main_chunk(StreamingChunk& chunk) {
    note_model_and_id(chunk);
    StreamingChoice* choice = chunk.choices.empty() ? nullptr : &chunk.choices.front();
    if (choice) {
      note_reasoning(choice->delta);
      if (choice->finish_reason) last_finish_ = *choice->finish_reason;
    }
    pending_usage_ = usage_of(chunk);
    if (last_finish_ == "length") length_ = true;

    if (!choice) return emit_usage_alone(/*even_without_usage=*/true);
    if (choice->delta.tool_calls && !choice->delta.tool_calls->empty()) return open_burst(chunk, *choice);

    const auto reasoning = choice->delta.reasoning_text();
    if (!choice->delta.content && !reasoning) return emit_usage_alone(false);

    std::vector<MessageContentBlock> blocks;
    if (reasoning) {
      blocks.push_back(MessageContentBlock::thinking(std::string(*reasoning), last_signature_.value_or("")));
      reasoning_emitted_ = reasoning_.size();
    }
    auto [text, signature] = extract_content_and_signature(std::move(choice->delta.content));
    // A signature serves the blocks after it, never the reasoning it came with.
    if (signature) last_signature_ = std::move(signature);
    if (text) {
      auto out = filter_.push(*text);
      if (!reasoning_seen_) tag_thinking_ += out.thinking;
      if (!out.visible.empty()) blocks.push_back(MessageContentBlock::text(std::move(out.visible)));
    }

    if (blocks.empty()) return emit_usage_alone(false);
    // Usage rides only on the chunk that ends the reply; usage on a chunk in
    // the middle is a running figure the final chunk repeats.
    std::optional<ProviderUsage> usage;
    if (choice->finish_reason) usage = take_pending_usage();
    emit(assistant_message(std::move(blocks), std::move(chunk.id), false), std::move(usage));
  }

  void open_burst(StreamingChunk& chunk, StreamingChoice& choice) {
    in_burst_ = true;
    burst_id_ = std::move(chunk.id);
    pending_calls_.clear();
    std::int32_t position = 0;
    for (auto& fragment : *choice.delta.tool_calls) {
      const std::int32_t key = fragment.index.value_or(position);
      ++position;
      if (!fragment.id || !fragment.function.name) continue;
      pending_calls_[key] = PendingToolCall{std::move(*fragment.id), std::move(*fragment.function.name),
                                            std::move(fragment.function.arguments), std::move(fragment.extra)};
    }
    if (choice.finish_reason == "tool_calls" || choice.finish_reason == "length") finish_tool_calls();
  }

  void burst_chunk(StreamingChunk& chunk) {
    note_model_and_id(chunk);
    StreamingChoice* choice = chunk.choices.empty() ? nullptr : &chunk.choices.front();
    if (choice && choice->finish_reason) last_finish_ = *choice->finish_reason;
    if (auto usage = usage_of(chunk)) pending_usage_ = std::move(usage);
    if (!choice) return finish_tool_calls();

    if (choice->finish_reason == "length") length_ = true;
    note_reasoning(choice->delta);
    if (choice->delta.tool_calls) {
      for (auto& fragment : *choice->delta.tool_calls) {
        if (!fragment.index) continue;
        if (auto it = pending_calls_.find(*fragment.index); it != pending_calls_.end()) {
          PendingToolCall& call = it->second;
          if (fragment.function.name && !fragment.function.name->empty())
            call.name = std::move(*fragment.function.name);
          call.arguments += fragment.function.arguments;
          for (auto& [key, value] : fragment.extra.get_ref<Object&>())
            if (!call.extra.contains(key)) call.extra[key] = std::move(value);
        } else if (fragment.id && fragment.function.name) {
          pending_calls_[*fragment.index] =
              PendingToolCall{std::move(*fragment.id), std::move(*fragment.function.name),
                              std::move(fragment.function.arguments), std::move(fragment.extra)};
        }
      }
    }
    if (choice->finish_reason) finish_tool_calls();
  }

  void finish_tool_calls() {
    auto released = filter_.push("");
    std::string thinking = take_tag_thinking(std::move(released.thinking));
    if (!released.visible.empty() || !thinking.empty())
      emit(assistant_message(text_then_thinking(std::move(released.visible), std::move(thinking)), burst_id_, false),
           std::nullopt);

    std::vector<MessageContentBlock> blocks;
    if (reasoning_.size() > reasoning_emitted_)
      blocks.push_back(MessageContentBlock::thinking(reasoning_.substr(reasoning_emitted_), ""));
    reasoning_.clear();
    reasoning_emitted_ = 0;

    for (auto& [index, call] : pending_calls_) {
      std::optional<Json> metadata;
      if (last_signature_) {
        metadata = std::move(call.extra);
        (*metadata)["thoughtSignature"] = *last_signature_;
      } else if (!call.extra.empty()) {
        metadata = std::move(call.extra);
      }
      conversation::ToolCall tool_call = length_ ? std::unexpected(output_token_limit_tool_error(call.name, call.id))
                                                 : tool_call_from_arguments(call.name, call.id, call.arguments);
      blocks.push_back(MessageContentBlock::tool_request_with_provider_index(std::move(call.id), std::move(tool_call),
                                                                             std::move(metadata), index));
    }
    pending_calls_.clear();
    in_burst_ = false;

    auto usage = take_pending_usage();
    emit(assistant_message(std::move(blocks), std::move(burst_id_), length_), std::move(usage));
    burst_id_.reset();
    if (length_) limit_marked_ = true;
  }

  void end_of_stream() {
    end();
    auto released = std::move(filter_).finish();
    std::string thinking = take_tag_thinking(std::move(released.thinking));
    if (!released.visible.empty() || !thinking.empty()) {
      emit(assistant_message(text_then_thinking(std::move(released.visible), std::move(thinking)), last_id_,
                             length_ && !limit_marked_),
           std::nullopt);
      if (length_) limit_marked_ = true;
    }
    if (length_ && !limit_marked_) emit(output_token_limit_marker(last_id_), std::nullopt);
    // Consumers close their books on a usage item; give them one even when
    // the server never reported counts.
    if (!usage_emitted_ && (last_id_ || last_finish_)) {
      ProviderUsage usage(last_model_.value_or("unknown"), conversation::Usage{});
      usage.response_id = last_id_;
      if (last_finish_) usage.finish_reasons = std::vector<std::string>{*last_finish_};
      emit(std::nullopt, std::move(usage));
    }
  }

  void note_model_and_id(const StreamingChunk& chunk) {
    if (chunk.model) last_model_ = *chunk.model;
    if (chunk.id) last_id_ = *chunk.id;
  }

  void note_reasoning(const Delta& delta) {
    if (auto reasoning = delta.reasoning_text()) {
      reasoning_ += *reasoning;
      reasoning_seen_ = true;
      // Native reasoning supersedes anything the model also wrote in tags.
      tag_thinking_.clear();
    }
  }

  std::optional<ProviderUsage> usage_of(const StreamingChunk& chunk) const {
    auto usage = extract_usage_with_output_tokens(chunk, last_model_);
    if (usage) {
      if (last_finish_) usage->finish_reasons = std::vector<std::string>{*last_finish_};
      if (last_id_) usage->response_id = *last_id_;
    }
    return usage;
  }

  // The thinking from tags that is to be shown, emptying the tag buffer.
  std::string take_tag_thinking(std::string released) {
    std::string out;
    if (!reasoning_seen_) out = std::move(tag_thinking_) + released;
    tag_thinking_.clear();
    return out;
  }

  static std::vector<MessageContentBlock> text_then_thinking(std::string visible, std::string thinking) {
    std::vector<MessageContentBlock> blocks;
    if (!visible.empty()) blocks.push_back(MessageContentBlock::text(std::move(visible)));
    if (!thinking.empty()) blocks.push_back(MessageContentBlock::thinking(std::move(thinking), ""));
    return blocks;
  }

  std::optional<ProviderUsage> take_pending_usage() {
    auto usage = std::exchange(pending_usage_, std::nullopt);
    if (usage) usage_emitted_ = true;
    return usage;
  }

  void emit_usage_alone(bool even_without_usage) {
    if (pending_usage_ || even_without_usage) emit(std::nullopt, take_pending_usage());
  }

  std::string reasoning_;
  std::size_t reasoning_emitted_ = 0;
  provider_types::ThinkFilter filter_;
  std::string tag_thinking_;
  std::optional<std::string> last_signature_;
  std::optional<std::string> last_model_;
  std::optional<std::string> last_id_;
  std::optional<std::string> last_finish_;
  bool reasoning_seen_ = false;
  bool length_ = false;
  bool limit_marked_ = false;
  bool usage_emitted_ = false;
  std::optional<ProviderUsage> pending_usage_;

  bool in_burst_ = false;
  std::optional<std::string> burst_id_;
  std::map<std::int32_t, PendingToolCall> pending_calls_;
};

MessageStream decode(base::Stream<Result<std::string>> input, bool whole_lines) {
  return pump_stream<ChatStreamDecoder>(std::move(input), whole_lines);
}

}  // namespace

std::optional<std::string_view> Delta::reasoning_text() const {
  if (reasoning_content && !reasoning_content->empty()) return std::string_view(*reasoning_content);
  if (reasoning && !reasoning->empty()) return std::string_view(*reasoning);
  return std::nullopt;
}

namespace {

namespace codec = base::codec;

// A member absent or null reads as the empty text.
Result<std::string> text_or_empty(Json& v) {
  if (v.is_null()) return std::string();
  return base::take_string(v);
}

// A chunk without a delta, or with a null one, carries an empty one.
Result<Delta> delta_or_empty(Json& v) {
  if (v.is_null()) return Delta();
  return from_json(v, Tag<Delta>{});
}

// The members of a tool call this reader does not know, in order of
// appearance; taken after the known ones were read in place.
Result<Json> other_call_members(Json& v) {
  Json extra = Json::object();
  for (auto& [k, m] : v.get_ref<Object&>())
    if (k != "id" && k != "type" && k != "function" && k != "index")
      extra.get_ref<Object&>().emplace_back(k, std::move(m));
  return extra;
}

// Servers stream every chunk through these, so each reports the first failing
// member of its table whatever the order of the chunk.
constexpr auto kContentBlockPartFields =
    codec::record<ContentBlockPart>("ContentBlockPart", codec::required("type", &ContentBlockPart::type),
                                    codec::optional("text", &ContentBlockPart::text),
                                    codec::optional("thoughtSignature", &ContentBlockPart::thought_signature))
        .objects_only()
        .in_table_order();

constexpr auto kFunctionFields =
    codec::record<DeltaToolCallFunction>(
        "DeltaToolCallFunction", codec::optional("name", &DeltaToolCallFunction::name),
        codec::defaulted("arguments", &DeltaToolCallFunction::arguments).via(text_or_empty))
        .objects_only()
        .in_table_order();

constexpr auto kToolCallFields =
    codec::record<DeltaToolCall>(
        "DeltaToolCall", codec::optional("id", &DeltaToolCall::id), codec::optional("type", &DeltaToolCall::type),
        codec::required("function", &DeltaToolCall::function), codec::optional("index", &DeltaToolCall::index),
        codec::flatten(&DeltaToolCall::extra).via(other_call_members))
        .objects_only()
        .in_table_order();

constexpr auto kDeltaFields =
    codec::record<Delta>("Delta", codec::optional("content", &Delta::content), codec::optional("role", &Delta::role),
                         codec::optional("tool_calls", &Delta::tool_calls),
                         codec::optional("reasoning_details", &Delta::reasoning_details).via(codec::array),
                         codec::optional("reasoning", &Delta::reasoning),
                         codec::optional("reasoning_content", &Delta::reasoning_content))
        .objects_only()
        .in_table_order();

constexpr auto kChoiceFields =
    codec::record<StreamingChoice>("StreamingChoice",
                                   codec::defaulted("delta", &StreamingChoice::delta).via(delta_or_empty),
                                   codec::optional("index", &StreamingChoice::index),
                                   codec::optional("finish_reason", &StreamingChoice::finish_reason))
        .objects_only()
        .in_table_order();

constexpr auto kChunkFields =
    codec::record<StreamingChunk>(
        "StreamingChunk", codec::required("choices", &StreamingChunk::choices),
        codec::optional("created", &StreamingChunk::created), codec::optional("id", &StreamingChunk::id),
        codec::optional("usage", &StreamingChunk::usage), codec::optional("model", &StreamingChunk::model))
        .objects_only()
        .in_table_order();

}  // namespace

Result<ContentBlockPart> from_json(Json& v, Tag<ContentBlockPart>) { return codec::read(kContentBlockPartFields, v); }

Result<DeltaContentBlock> from_json(Json& v, Tag<DeltaContentBlock>) {
  if (v.is_string()) return DeltaContentBlock(std::move(v.get_ref<std::string&>()));
  if (v.is_array()) {
    if (auto parts = base::from_json(v, Tag<std::vector<ContentBlockPart>>{}))
      return DeltaContentBlock(std::move(*parts));
  }
  return base::fail("data did not match any variant of untagged enum DeltaContentBlock");
}

Result<DeltaToolCallFunction> from_json(Json& v, Tag<DeltaToolCallFunction>) { return codec::read(kFunctionFields, v); }
Result<DeltaToolCall> from_json(Json& v, Tag<DeltaToolCall>) { return codec::read(kToolCallFields, v); }
Result<Delta> from_json(Json& v, Tag<Delta>) { return codec::read(kDeltaFields, v); }

Result<StreamingChoice> from_json(Json& v, Tag<StreamingChoice>) {
  StreamingChoice choice = NUVEX_TRY(codec::read(kChoiceFields, v));
  // Servers that send "finish_reason": "" on every chunk but the last mean
  // "not finished yet".
  if (choice.finish_reason && choice.finish_reason->empty()) choice.finish_reason.reset();
  return choice;
}

Result<StreamingChunk> from_json(Json& v, Tag<StreamingChunk>) { return codec::read(kChunkFields, v); }

std::optional<std::string_view> strip_data_prefix(std::string_view line) {
  if (line.starts_with("data: ")) line.remove_prefix(6);
  else if (line.starts_with("data:")) line.remove_prefix(5);
  else return std::nullopt;
  return base::trim_white_space(line);
}

provider_types::ProviderResult<std::optional<StreamingChunk>> parse_streaming_chunk(std::string_view data) {
  auto parsed = base::parse_json(data);
  if (!parsed) return std::unexpected(decode_error(parsed.error().message(), data));
  Json& value = *parsed;

  if (const Json* error = member(value, "error")) {
    const std::string* text = text_of(member(*error, "message"));
    return std::unexpected(ProviderError::server_error(text ? *text : "Unknown server error"));
  }
  if (const std::string* object = text_of(member(value, "object")); object && *object == "error") {
    const std::string* text = text_of(member(value, "message"));
    return std::unexpected(ProviderError::server_error(text ? *text : "Unknown server error"));
  }
  if (value.is_object() && !member(value, "choices")) {
    if (auto error = error_report(value)) return std::unexpected(std::move(*error));
    return std::optional<StreamingChunk>();
  }
  auto chunk = from_json(value, Tag<StreamingChunk>{});
  if (!chunk) return std::unexpected(decode_error(chunk.error().message(), data));
  return std::optional<StreamingChunk>(std::move(*chunk));
}

std::optional<std::string> stream_error_text_one(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return std::nullopt;
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::object: {
      const Json* msg = member(value, "msg");
      const Json* text = msg ? msg : member(value, "message");
      if (const std::string* s = text_of(text)) return *s;
      return base::to_compact(value);
    }
    default: return base::to_compact(value);
  }
}

std::optional<std::string> stream_error_text(const Json& value) {
  std::optional<std::string> text;
  if (value.is_array()) {
    std::vector<std::string> parts;
    for (const Json& item : value)
      if (auto part = stream_error_text_one(item)) parts.push_back(std::move(*part));
    if (!parts.empty()) text = fmt::format("{}", fmt::join(parts, "; "));
  } else {
    text = stream_error_text_one(value);
  }
  if (!text || text->empty()) return std::nullopt;
  if (base::count_code_points(*text) > kMaxErrorTextChars) {
    text->resize(base::code_point_offset(*text, kMaxErrorTextChars));
    *text += "\u2026";
  }
  return text;
}

std::pair<std::optional<std::string>, std::optional<std::string>> extract_content_and_signature(
    std::optional<DeltaContentBlock> content) {
  if (!content) return {};
  if (auto* text = std::get_if<std::string>(&*content)) return {std::move(*text), std::nullopt};
  std::string text;
  std::optional<std::string> signature;
  for (auto& part : std::get<std::vector<ContentBlockPart>>(*content)) {
    if (part.type != "text") continue;
    if (part.text) text += *part.text;
    if (!signature && part.thought_signature) signature = std::move(part.thought_signature);
  }
  if (text.empty()) return {std::nullopt, std::move(signature)};
  return {std::move(text), std::move(signature)};
}

std::optional<ProviderUsage> extract_usage_with_output_tokens(const StreamingChunk& chunk,
                                                              std::optional<std::string_view> last_model) {
  if (!chunk.usage) return std::nullopt;
  std::optional<std::string_view> model = chunk.model ? std::optional<std::string_view>(*chunk.model) : last_model;
  if (!model) return std::nullopt;
  ProviderUsage usage(std::string(*model), get_usage(*chunk.usage));
  if (!usage.usage.output_tokens) return std::nullopt;
  if (auto cost = get_cost(*chunk.usage)) {
    usage.cost = cost;
    usage.cost_source = conversation::CostSource::ProviderReported;
  }
  return usage;
}

MessageStream response_to_streaming_message(base::Stream<Result<std::string>> body) {
  return decode(std::move(body), false);
}

MessageStream response_to_streaming_message_from_lines(base::Stream<Result<std::string>> lines) {
  return decode(std::move(lines), true);
}

}  // namespace nuvex::formats::openai
