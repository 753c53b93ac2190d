// The ConverseStream reply: event-stream frames decoded from the body as it
// arrives, their events turned into partial messages, and the end of the
// stream checked, so that a cut or corrupt stream is an error rather than a
// short answer.

#include <fmt/format.h>

#include <deque>

#include "aws/event_stream.hpp"
#include "base/uuid.hpp"
#include "provider_types/formats/bedrock_stream.hpp"
#include "providers/bedrock/provider.hpp"

namespace nuvex::providers::bedrock {

namespace {

using provider_types::MessageStreamItem;
using provider_types::ProviderError;
namespace fmt_bedrock = formats::bedrock;
namespace event_stream = aws::event_stream;

constexpr std::string_view kReceiveError = "Bedrock stream receive error: ";

bool names_context_length(std::string_view message) {
  return message.find("Input is too long for requested model.") != std::string_view::npos ||
         message.find("prompt is too long") != std::string_view::npos;
}

ProviderError exception_error(std::string_view type, std::string_view message) {
  const std::string debug = exception_text(type, message);
  if (type == "modelStreamErrorException") return ProviderError::execution_error("Bedrock model stream error: " + debug);
  if (type == "validationException" && names_context_length(message))
    return ProviderError::context_length_exceeded("Bedrock streaming validation error: " + debug);
  if (type == "throttlingException")
    return ProviderError::rate_limit_exceeded("Bedrock streaming throttling error: " + debug);
  if (type == "internalServerException" || type == "serviceUnavailableException")
    return ProviderError::server_error("Bedrock streaming server error: " + debug);
  return ProviderError::request_failed(std::string(kReceiveError) + debug);
}

class ConverseStreamState {
 public:
  ConverseStreamState(net::StreamingResponse response, std::string model, provider_types::request_log::Handle log)
      : response_(std::move(response)),
        model_(std::move(model)),
        log_(std::move(log)),
        message_id_("msg_" + base::uuid_v4()) {}

  std::optional<MessageStreamItem> next(const base::CancellationToken& token) {
    while (pending_.empty()) {
      if (done_) return std::nullopt;
      step(token);
      if (token.is_cancelled() && pending_.empty()) return std::nullopt;
    }
    auto item = std::move(pending_.front());
    pending_.pop_front();
    return item;
  }

 private:
  void fail(ProviderError error) {
    pending_.emplace_back(std::unexpected(std::move(error)));
    done_ = true;
  }

  void yield(conversation::Message message) {
    if (!message.content.empty())
      if (const auto* text = message.content.front().as<mcp::TextContent>()) streamed_text_ += text->text;
    pending_.emplace_back(provider_types::MessageStreamChunk{std::move(message), std::nullopt});
  }

  void step(const base::CancellationToken& token) {
    auto next = decoder_.next_view();
    if (!next) return fail(ProviderError::request_failed(std::string(kReceiveError) + next.error().message()));
    if (*next) return handle(**next);
    auto chunk = response_.body.next(token);
    if (!chunk) {
      if (token.is_cancelled()) return;
      if (auto ended = decoder_.finish(); !ended)
        return fail(ProviderError::request_failed(std::string(kReceiveError) + ended.error().message()));
      return finish();
    }
    if (!*chunk) {
      // A reply that went silent says so, as every provider's stream does.
      if (const auto* http = chunk->error().find<net::HttpError>(); http && http->silent_for)
        return fail(ProviderError::from_stream_error(chunk->error()));
      return fail(ProviderError::request_failed(std::string(kReceiveError) + chunk->error().message()));
    }
    decoder_.feed(std::move(**chunk));
  }

  void handle(const event_stream::MessageView& frame) {
    const auto kind = frame.string_header(":message-type").value_or("");
    if (kind == "exception") {
      const std::string type(frame.string_header(":exception-type").value_or(""));
      auto payload = base::parse_json(frame.payload);
      std::string message;
      if (payload && payload->is_object())
        message = payload->value("message", payload->value("Message", std::string()));
      return fail(exception_error(type, message));
    }
    if (kind == "error") {
      return fail(ProviderError::request_failed(fmt::format("{}{}: {}", kReceiveError,
                                                            frame.string_header(":error-code").value_or("UnknownError"),
                                                            frame.string_header(":error-message").value_or(""))));
    }
    if (kind != "event") return;
    std::string type(frame.string_header(":event-type").value_or(""));
    auto payload = base::parse_json(frame.payload);
    if (!payload)
      return fail(ProviderError::request_failed(fmt::format("{}the {} event is not JSON: {}", kReceiveError, type,
                                                            payload.error().message())));
    if (type == "messageStop") message_stopped_ = true;
    auto processed = fmt_bedrock::process_stream_event({std::move(type), std::move(*payload)}, state_, message_id_);
    if (processed.usage) usage_ = conversation::ProviderUsage(model_, *processed.usage);
    for (auto& m : processed.messages) yield(std::move(m));
  }

  void finish() {
    done_ = true;
    auto stop_reason = std::move(state_.stop_reason);
    state_.stop_reason.reset();
    const bool max_tokens = stop_reason == "max_tokens";
    for (auto& m : fmt_bedrock::flush_incomplete_tool_blocks(state_, max_tokens, message_id_))
      pending_.emplace_back(provider_types::MessageStreamChunk{std::move(m), std::nullopt});
    if (!message_stopped_) {
      // A stream that stops short must not pass for a whole answer.
      pending_.emplace_back(std::unexpected(ProviderError::network_error("Bedrock stream ended before the message was complete")));
      return;
    }
    if (max_tokens) {
      auto marker = conversation::Message::assistant().with_id(message_id_);
      marker.metadata.output_token_limit_reached = true;
      pending_.emplace_back(provider_types::MessageStreamChunk{std::move(marker), std::nullopt});
    }
    conversation::ProviderUsage usage = usage_ ? std::move(*usage_) : conversation::ProviderUsage(model_, {});
    if (stop_reason) usage.finish_reasons = std::vector<std::string>{*stop_reason};
    if (log_) {
      const base::Json record{{"streamed_text", streamed_text_}};
      (void)provider_types::request_log::write(log_, record, usage.usage);
    }
    pending_.emplace_back(provider_types::MessageStreamChunk{std::nullopt, std::move(usage)});
  }

  net::StreamingResponse response_;
  std::string model_;
  provider_types::request_log::Handle log_;
  std::string message_id_;
  event_stream::Decoder decoder_;
  fmt_bedrock::StreamBlockState state_;
  std::deque<MessageStreamItem> pending_;
  std::string streamed_text_;
  std::optional<conversation::ProviderUsage> usage_;
  bool message_stopped_ = false;
  bool done_ = false;
};

}  // namespace

provider_types::MessageStream converse_stream_messages(net::StreamingResponse response, std::string model_name,
                                                       provider_types::request_log::Handle log) {
  auto state = std::make_shared<ConverseStreamState>(std::move(response), std::move(model_name), std::move(log));
  return provider_types::MessageStream([state](const base::CancellationToken& token) { return state->next(token); });
}

}  // namespace nuvex::providers::bedrock
