#include "provider_types/formats/openai_responses_stream.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <variant>
#include <vector>

#include "base/quote.hpp"
#include "base/utf8.hpp"
#include "provider_types/conversation/text_utils.hpp"
#include "provider_types/formats/body_lines.hpp"
#include "provider_types/formats/openai_responses.hpp"
#include "provider_types/provider_error.hpp"

namespace nuvex::formats {

namespace {

using base::CancellationToken;
using conversation::Message;
using conversation::ProviderUsage;
using provider_types::ProviderError;
using Body = base::Stream<base::Result<std::string>>;

// The payload quoted, so that an error names exactly the bytes that failed.
std::string quoted(std::string_view text) { return base::debug_quoted(text); }

base::Error decode_error(std::string_view reason, std::string_view payload) {
  return ProviderError::stream_decode_error(
             fmt::format("Failed to parse Responses stream event: {}: {}", reason, quoted(payload)))
      .into_error();
}

// The event payload a line carries, if any.
std::optional<std::string_view> payload_of(std::string_view line) {
  if (base::trim_white_space(line).empty()) return std::nullopt;
  if (line.front() == ':') return std::nullopt;  // a comment
  if (line.starts_with("data: ")) return line.substr(6);
  if (line.starts_with("data:")) return line.substr(5);
  // A line with no field name (bare JSON, say) is taken whole; other fields
  // ("event", "id", "retry") carry nothing this reader uses.
  const auto name = sse_field_name(line);
  if (!name || *name == "data") return line;
  return std::nullopt;
}

class ResponsesStreamDecoder {
 public:
  explicit ResponsesStreamDecoder(Body body) : lines_(std::move(body)) {}

  std::optional<ResponsesStreamItem> next(const CancellationToken& token) {
    while (!done_) {
      auto line = lines_.next(token);
      if (!line) {
        if (token.is_cancelled()) return std::nullopt;
        return finish();
      }
      if (!*line) return fail(std::move(*line).error());
      const auto payload = payload_of(**line);
      if (!payload) continue;
      if (*payload == "[DONE]") return finish();
      auto event = parse_responses_stream_event(*payload);
      if (!event) return fail(std::move(event).error());
      if (!*event) continue;
      if (auto out = handle(std::move(**event))) return out;
    }
    return std::nullopt;
  }

 private:
  using Event = ResponsesStreamEvent;

  std::optional<ResponsesStreamItem> fail(base::Error error) {
    done_ = true;
    return std::unexpected(std::move(error));
  }

  std::optional<ResponsesStreamItem> handle(Event&& event) {
    return std::visit(
        [&](auto&& e) -> std::optional<ResponsesStreamItem> {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, Event::OutputTextDelta> || std::is_same_v<T, Event::RefusalDelta>) {
            return delta(e.delta);
          } else if constexpr (std::is_same_v<T, Event::ResponseCreated> ||
                               std::is_same_v<T, Event::ResponseInProgress>) {
            response_id_ = std::move(e.response.id);
            model_ = std::move(e.response.model);
          } else if constexpr (std::is_same_v<T, Event::OutputItemDone>) {
            items_.push_back(std::move(e.item));
          } else if constexpr (std::is_same_v<T, Event::ResponseCompleted>) {
            usage_ = final_usage(e.response, e.response.status);
            if (!e.response.output.empty()) items_ = std::move(e.response.output);
          } else if constexpr (std::is_same_v<T, Event::ResponseIncomplete>) {
            incomplete(std::move(e.response));
          } else if constexpr (std::is_same_v<T, Event::ResponseFailed>) {
            return fail(
                ProviderError::request_failed("Responses API failed: " + base::to_compact(e.error)).into_error());
          } else if constexpr (std::is_same_v<T, Event::Error>) {
            return fail(
                ProviderError::request_failed("Responses API error: " + base::to_compact(e.error)).into_error());
          }
          return std::nullopt;
        },
        std::move(event.value));
  }

  std::optional<ResponsesStreamItem> delta(std::string_view text) {
    text_streamed_ = true;
    std::string clean = conversation::strip_unicode_tags(text);
    if (clean.empty()) return std::nullopt;
    Message message = Message::assistant();
    // Every partial message of one reply carries the same id, so the
    // conversation merges them into one.
    message.id = response_id_;
    message.content.push_back(conversation::MessageContentBlock::text(std::move(clean)));
    return ResponsesStreamChunk{std::move(message), std::nullopt};
  }

  ProviderUsage final_usage(const ResponseMetadata& snapshot, std::string finish_reason) const {
    ProviderUsage usage(model_.value_or(snapshot.model), get_responses_usage(snapshot.usage));
    usage.finish_reasons = std::vector<std::string>{std::move(finish_reason)};
    usage.response_id = snapshot.id;
    return usage;
  }

  void incomplete(ResponseMetadata snapshot) {
    const auto& details = snapshot.incomplete_details;
    usage_ = final_usage(snapshot, details && details->reason ? *details->reason : snapshot.status);
    response_id_ = snapshot.id;
    output_limit_ = response_reached_output_token_limit(snapshot.status, details);
    if (snapshot.output.empty()) return;
    // A call cut off mid-way is dropped rather than run with half its
    // arguments.
    std::erase_if(snapshot.output, [](const ResponseOutputItemInfo& item) {
      const auto* call = std::get_if<FunctionCallItem>(&item.value);
      return call && call->status != "completed";
    });
    items_ = std::move(snapshot.output);
  }

  std::optional<ResponsesStreamItem> finish() {
    done_ = true;
    auto blocks = process_streaming_output_items(items_, text_streamed_);
    if (!blocks) return std::unexpected(std::move(blocks).error());
    if (!blocks->empty()) {
      Message message = Message::assistant();
      message.id = std::move(response_id_);
      message.content = std::move(*blocks);
      message.metadata.output_token_limit_reached = output_limit_;
      return ResponsesStreamChunk{std::move(message), std::move(usage_)};
    }
    if (output_limit_)
      return ResponsesStreamChunk{output_token_limit_marker(std::move(response_id_)), std::move(usage_)};
    if (usage_) return ResponsesStreamChunk{std::nullopt, std::move(usage_)};
    return std::nullopt;
  }

  BodyLines lines_;
  std::optional<std::string> response_id_;
  std::optional<std::string> model_;
  std::vector<ResponseOutputItemInfo> items_;
  std::optional<ProviderUsage> usage_;
  bool text_streamed_ = false;
  bool output_limit_ = false;
  bool done_ = false;
};

}  // namespace

base::Stream<ResponsesStreamItem> responses_api_to_streaming_message(Body body) {
  return base::Stream<ResponsesStreamItem>([decoder = ResponsesStreamDecoder(std::move(body))](
                                               const CancellationToken& token) mutable { return decoder.next(token); });
}

std::optional<std::string_view> sse_field_name(std::string_view line) {
  const std::string_view name = line.substr(0, line.find(':'));
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return std::nullopt;
  return name;
}

base::Result<std::optional<ResponsesStreamEvent>> parse_responses_stream_event(std::string_view payload) {
  auto value = base::parse_json(payload);
  if (!value) return std::unexpected(decode_error(value.error().message(), payload));
  // Unknown event kinds are skipped before any record is read from them.
  const Json* type = value->is_object() ? base::find_member(*value, "type") : nullptr;
  if (!type || !type->is_string() || !ResponsesStreamEvent::is_known_type(type->get_ref<const std::string&>()))
    return std::optional<ResponsesStreamEvent>();
  auto event = base::read_json_value<ResponsesStreamEvent>(*value);
  if (!event) return std::unexpected(decode_error(event.error().message(), payload));
  return std::optional<ResponsesStreamEvent>(std::move(*event));
}

}  // namespace nuvex::formats
