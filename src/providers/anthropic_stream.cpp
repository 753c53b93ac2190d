// One Messages request of AnthropicProvider: the body, the "anthropic-beta"
// header, the POST inside the retry loop, the one resend without thinking
// history, and the reply stream with its log records.

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "provider_types/anthropic_errors.hpp"
#include "provider_types/formats/anthropic_request.hpp"
#include "provider_types/formats/anthropic_stream.hpp"
#include "provider_types/request_log.hpp"
#include "provider_types/retry.hpp"
#include "providers/anthropic.hpp"
#include "providers/http_status.hpp"
#include "providers/openai_compatible.hpp"

namespace nuvex::providers {

namespace {

using provider_types::MessageStream;
using provider_types::ModelConfig;
using provider_types::ProviderError;
using provider_types::ProviderResult;
namespace anthropic = formats::anthropic;
namespace request_log = provider_types::request_log;

constexpr std::string_view kBetaHeader = "anthropic-beta";
constexpr std::string_view kBindingToken = "thinking-binding-controls-2026-08-01";
constexpr std::string_view kTransformations = "input_transformations";

// What the service did to the input is kept in the log beside the reply.
std::optional<base::Json> transformations_record(const conversation::ProviderUsage& usage) {
  if (!usage.extra_data || !usage.extra_data->is_object() || !usage.extra_data->contains(kTransformations))
    return std::nullopt;
  base::Json record = {{kTransformations, usage.extra_data->at(kTransformations)}};
  return record;
}

}  // namespace

std::optional<std::string> anthropic_beta_header_value(const ApiClient& client, const ModelConfig& model_config,
                                                       const base::Json& body) {
  std::optional<std::string> source;
  if (model_config.request_headers) {
    for (const auto& [name, value] : *model_config.request_headers)
      if (base::equal_ignoring_ascii_case(name, kBetaHeader)) {
        source = value;
        break;
      }
  }
  if (!source) source = client.default_header(kBetaHeader);

  std::vector<std::string> pieces;
  if (source) {
    std::string_view rest = *source;
    while (true) {
      const auto comma = rest.find(',');
      const std::string_view piece = base::trim_white_space(rest.substr(0, comma));
      if (!piece.empty()) pieces.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (anthropic::block_binding_behavior(body) && std::ranges::find(pieces, kBindingToken) == pieces.end())
    pieces.emplace_back(kBindingToken);
  if (pieces.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(pieces, ","));
}

MessageStream stream_anthropic(net::StreamingResponse response, request_log::Handle log) {
  return logged(anthropic::response_to_streaming_message_from_lines(reply_lines(std::move(response))), std::move(log),
                transformations_record);
}

ProviderResult<MessageStream> AnthropicProvider::stream(const ModelConfig& model_config, std::string_view system,
                                                        const std::vector<conversation::Message>& messages,
                                                        const std::vector<mcp::Tool>& tools,
                                                        const base::CancellationToken& token) const {
  return stream_for_model(model_config, model_config.model_name, system, messages, tools, token);
}

ProviderResult<base::Json> AnthropicProvider::streaming_payload(
    const ModelConfig& model_config, std::string_view model_name, std::string_view system,
    const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
    const anthropic::AnthropicFormatOptions& options) const {
  base::Json body =
      anthropic::create_request_for_model(name_, model_config, model_name, system, messages, tools, options);
  if (!body.is_object()) return std::unexpected(ProviderError::execution_error("request body is not a JSON object"));
  body["stream"] = true;
  return body;
}

ProviderResult<net::StreamingResponse> AnthropicProvider::post_messages(const ModelConfig& model_config,
                                                                        const base::Json& body,
                                                                        const base::CancellationToken& token) const {
  const auto beta = anthropic_beta_header_value(api_client_, model_config, body);
  return provider_types::ProviderRetry::with_retry(
      *this,
      [&]() -> ProviderResult<net::StreamingResponse> {
        auto request = api_client_.request("v1/messages").model_headers(model_config);
        if (!request) return std::unexpected(ProviderError::from_error(request.error()));
        if (beta) {
          request = std::move(*request).header(kBetaHeader, *beta);
          if (!request) return std::unexpected(ProviderError::from_error(request.error()));
        }
        // Sent as a stream: the time-out bounds the wait for the head and
        // each silence after it, never a reply that keeps coming.
        auto sent = std::move(*request).streaming(true).response_post(body, token);
        if (!sent) return std::unexpected(ProviderError::from_error(sent.error()));
        return handle_status(std::move(*sent), token);
      },
      token);
}

ProviderResult<MessageStream> AnthropicProvider::stream_for_model(const ModelConfig& model_config,
                                                                  std::string_view model_name, std::string_view system,
                                                                  const std::vector<conversation::Message>& messages,
                                                                  const std::vector<mcp::Tool>& tools,
                                                                  const base::CancellationToken& token) const {
  auto body = streaming_payload(model_config, model_name, system, messages, tools, format_options_);
  if (!body) return std::unexpected(std::move(body).error());
  auto opened = request_log::start_log(model_config, *body);
  if (!opened) return std::unexpected(opened.error().to_provider_error());
  request_log::Handle log = std::move(*opened);

  auto response = post_messages(model_config, *body, token);
  if (!response && response.error().kind() == ProviderError::Kind::RequestFailed &&
      provider_types::is_thinking_signature_error(response.error().text()) && !format_options_.strip_thinking_history &&
      anthropic::block_binding_behavior(*body) != anthropic::PrefixMismatchBehavior::Error) {
    base::log::warn(
        "API rejected replayed thinking blocks; retrying once with thinking history stripped. The rejected blocks "
        "stay in the session, so later requests may repeat this retry",
        {{"error", response.error().text()}});
    (void)request_log::error(log, response.error());
    auto options = format_options_;
    options.strip_thinking_history = true;
    body = streaming_payload(model_config, model_name, system, messages, tools, options);
    if (!body) return std::unexpected(std::move(body).error());
    opened = request_log::start_log(model_config, *body);
    if (!opened) return std::unexpected(opened.error().to_provider_error());
    log = std::move(*opened);
    response = post_messages(model_config, *body, token);
  }
  if (!response) {
    (void)request_log::error(log, response.error());
    return std::unexpected(std::move(response).error());
  }
  return stream_anthropic(std::move(*response), std::move(log));
}

}  // namespace nuvex::providers
