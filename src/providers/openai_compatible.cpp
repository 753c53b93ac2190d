#include "providers/openai_compatible.hpp"

#include <algorithm>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "provider_types/formats/body_lines.hpp"
#include "provider_types/formats/openai_reply.hpp"
#include "provider_types/formats/openai_request.hpp"
#include "provider_types/formats/openai_responses_stream.hpp"
#include "provider_types/formats/openai_stream.hpp"
#include "provider_types/retry.hpp"
#include "providers/replies/reply_records.hpp"
#include "providers/retried_post.hpp"

namespace nuvex::providers {

namespace {

using provider_types::MessageStreamItem;
using provider_types::ModelConfig;
namespace request_log = provider_types::request_log;

using TextStream = base::Stream<base::Result<std::string>>;

// Whether `line`, the first line of a body with text in it, opens an event
// stream: a field ("data:", "event:", "id:", "retry:") or a comment (":").
bool opens_event_stream(std::string_view line) {
  if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  if (line.starts_with(':')) return true;
  const auto name = formats::sse_field_name(line);
  return name && (*name == "data" || *name == "event" || *name == "id" || *name == "retry");
}

// Whether a Content-Type names an event stream, parameters and case aside.
bool is_event_stream_type(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  return base::equal_ignoring_ascii_case(base::trim_white_space(type), "text/event-stream");
}

// A success status whose body is no event stream (a gateway's HTML page, a
// whole JSON document) would decode as an empty answer; it is a failed
// reply, named by what is wrong with it and its first line: the content
// type, or, under the right one, the content itself.
base::Error not_an_event_stream(std::string_view content_type, std::string_view first_line) {
  constexpr std::size_t kShown = 200;
  std::string_view head = base::trim_white_space(first_line);
  const std::size_t cut = base::code_point_offset(head, kShown);
  std::string shown = base::to_valid_utf8(head.substr(0, cut));
  if (cut < head.size()) shown += "…";
  if (is_event_stream_type(content_type))
    return base::Error("the reply is labelled an event stream, but its content does not read as server-sent events: " +
                       shown);
  return base::Error("the reply is not an event stream (Content-Type " +
                     (content_type.empty() ? std::string("none") : std::string(content_type)) + "): " + shown);
}

// Whole lines of the body, each checked for length and UTF-8 before a decoder
// sees it, the first one with text also for being part of an event stream.
// With `terminate`, each line keeps a "\n" for decoders that split lines
// themselves.
TextStream checked_lines(net::StreamingResponse response, bool terminate) {
  std::string content_type(response.header("Content-Type").value_or(""));
  return TextStream([lines = std::make_unique<formats::BodyLines>(std::move(response.body)), terminate,
                     content_type = std::move(content_type), opened = false](
                        const base::CancellationToken& token) mutable -> std::optional<base::Result<std::string>> {
    auto line = lines->next(token);
    if (!line) return std::nullopt;
    if (!*line) return std::unexpected(std::move(*line).error());
    if (!opened && !base::trim_white_space(**line).empty()) {
      if (!opens_event_stream(**line)) return std::unexpected(not_an_event_stream(content_type, **line));
      opened = true;
    }
    if (!base::is_valid_utf8(**line)) return std::unexpected(base::Error("stream line is not valid UTF-8"));
    std::string text(**line);
    if (terminate) text += '\n';
    return text;
  });
}

// `decoded` is a message stream, or a stream whose errors are plain errors
// of the decoder's own.
template <class Decoded>
MessageStream log_items(Decoded decoded, request_log::Handle log, UsageRecord usage_record) {
  return MessageStream([decoded = std::move(decoded), log = std::move(log), usage_record, ended = false](
                           const base::CancellationToken& token) mutable -> std::optional<MessageStreamItem> {
    if (ended) return std::nullopt;
    auto item = decoded.next(token);
    if (!item) {
      if (!token.is_cancelled()) {
        ended = true;
        log.reset();
      }
      return std::nullopt;
    }
    auto finish = [&](ProviderError error) -> std::optional<MessageStreamItem> {
      ended = true;
      log.reset();
      return std::unexpected(std::move(error));
    };
    if (!*item) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(item->error())>, ProviderError>) {
        return finish(std::move(*item).error());
      } else {
        return finish(ProviderError::from_stream_error(item->error()));
      }
    }
    auto& [message, usage] = **item;
    std::optional<conversation::Usage> counts;
    if (usage) {
      counts = usage->usage;
      if (auto record = usage_record ? usage_record(*usage) : std::nullopt) {
        if (auto written = request_log::write(log, *record, std::nullopt); !written)
          return finish(written.error().to_provider_error());
      }
    }
    auto written = message ? request_log::write(log, *message, counts) : request_log::write(log, std::nullopt, counts);
    if (!written) return finish(written.error().to_provider_error());
    return MessageStreamItem(std::move(**item));
  });
}

}  // namespace

base::Stream<base::Result<std::string>> reply_lines(net::StreamingResponse response) {
  return checked_lines(std::move(response), false);
}

MessageStream logged(MessageStream decoded, request_log::Handle log, UsageRecord usage_record) {
  return log_items(std::move(decoded), std::move(log), usage_record);
}

MessageStream stream_openai_compat(net::StreamingResponse response, request_log::Handle log) {
  return logged(formats::openai::response_to_streaming_message_from_lines(checked_lines(std::move(response), false)),
                std::move(log));
}

MessageStream stream_responses_compat(net::StreamingResponse response, request_log::Handle log) {
  return log_items(formats::responses_api_to_streaming_message(checked_lines(std::move(response), true)),
                   std::move(log), nullptr);
}

ProviderResult<MessageStream> OpenAiCompatibleProvider::stream(const ModelConfig& model_config, std::string_view system,
                                                               const std::vector<conversation::Message>& messages,
                                                               const std::vector<mcp::Tool>& tools,
                                                               const base::CancellationToken& token) const {
  auto body = formats::create_request(model_config, system, messages, tools, provider_types::ImageWireFormat::OpenAi,
                                      supports_streaming_);
  if (!body)
    return std::unexpected(ProviderError::request_failed("Failed to create request: " + body.error().message()));
  return stream_payload(model_config, std::move(*body), token);
}

ProviderResult<base::Json> OpenAiCompatibleProvider::build_request_for_model(
    const ModelConfig& model_config, std::string_view request_model, std::string_view classify_model,
    std::string_view system, const std::vector<conversation::Message>& messages,
    const std::vector<mcp::Tool>& tools) const {
  auto body = formats::create_request_for_model_with_options(
      model_config, request_model, classify_model, system, messages, tools, provider_types::ImageWireFormat::OpenAi,
      supports_streaming_, formats::OpenAiFormatOptions::defaults_for(model_config));
  if (!body)
    return std::unexpected(ProviderError::request_failed("Failed to create request: " + body.error().message()));
  return std::move(*body);
}

ProviderResult<MessageStream> OpenAiCompatibleProvider::stream_payload(const ModelConfig& model_config,
                                                                       base::Json payload,
                                                                       const base::CancellationToken& token) const {
  auto opened = request_log::start_log(model_config, payload);
  if (!opened) return std::unexpected(opened.error().to_provider_error());
  request_log::Handle log = std::move(*opened);

  const std::string path = completions_prefix_ + "chat/completions";
  auto response =
      post_logged_with_retry(*this, {api_client_, path, supports_streaming_}, model_config, payload, log, token);
  if (!response) return std::unexpected(std::move(response).error());
  if (supports_streaming_) return stream_openai_compat(std::move(*response), std::move(log));

  auto document = read_json_response_with_limit(std::move(*response), kDefaultBodyLimit, token);
  if (!document) return std::unexpected(std::move(document).error());
  auto message = formats::openai::response_to_message(*document);
  if (!message) {
    return std::unexpected(ProviderError::request_failed("Failed to parse message: " + message.error().message()));
  }
  const auto totals = read_loose<WholeReply>(*document);
  const base::Json* usage_member = totals && totals->usage ? &*totals->usage : nullptr;
  const base::Json null_usage;
  conversation::ProviderUsage usage(model_config.model_name,
                                    formats::openai::get_usage(usage_member ? *usage_member : null_usage));
  formats::openai::record_response_metadata(usage, *document);
  if (usage_member) {
    if (auto cost = formats::openai::get_cost(*usage_member)) {
      usage.cost = *cost;
      usage.cost_source = conversation::CostSource::ProviderReported;
    }
  }
  if (auto written = request_log::write(log, *message, usage.usage); !written) {
    return std::unexpected(written.error().to_provider_error());
  }
  return provider_types::stream_from_single_message(std::move(*message), std::move(usage));
}

ProviderResult<std::vector<std::string>> OpenAiCompatibleProvider::fetch_supported_models(
    const base::CancellationToken& token) const {
  auto sent = api_client_.request("models").response_get(token);
  if (!sent) return std::unexpected(ProviderError::request_failed(sent.error().full_message()));
  auto document = handle_response(std::move(*sent), token);
  if (!document) return std::unexpected(std::move(document).error());
  return models_from_listing(*document);
}

ProviderResult<std::vector<std::string>> models_from_listing(const base::Json& document) {
  const auto listing = read_loose<ModelListing>(document);
  if (listing && listing->error.present) {
    std::string text = "unknown error";
    if (listing->error && listing->error->message) text = *listing->error->message;
    return std::unexpected(ProviderError::authentication(std::move(text)));
  }
  if (!listing || !listing->data) {
    return std::unexpected(ProviderError::request_failed("Missing 'data' array in models response"));
  }
  return sorted_ids(*listing->data);
}

provider_types::ProviderResult<void> OpenAiCompatibleProvider::refresh_credentials(
    const base::CancellationToken& token) const {
  if (auto refreshed = api_client_.refresh_credentials(token); !refreshed) {
    return std::unexpected(provider_types::ProviderError::authentication(refreshed.error().full_message()));
  }
  return {};
}

ProviderResult<std::vector<std::string>> parse_model_ids(const base::Json& document) {
  if (document.is_array()) {
    if (auto entries = read_loose<std::vector<Loose<ModelEntry>>>(document)) return sorted_ids(*entries);
  } else if (auto listing = read_loose<ModelListing>(document); listing && listing->data) {
    return sorted_ids(*listing->data);
  }
  return std::unexpected(ProviderError::request_failed("Missing models array in JSON response"));
}

provider_types::retry::RetryConfig openai_family_retry_config() {
  provider_types::retry::RetryConfig config;
  config.request_failed_is_final = true;
  return config;
}

}  // namespace nuvex::providers
