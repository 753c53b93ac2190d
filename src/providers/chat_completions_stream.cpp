#include "providers/chat_completions_stream.hpp"

#include "provider_types/formats/openai_request.hpp"
#include "provider_types/request_log.hpp"
#include "provider_types/retry.hpp"
#include "providers/http_status.hpp"
#include "providers/openai_compatible.hpp"

namespace nuvex::providers {

namespace request_log = provider_types::request_log;
using provider_types::ProviderError;
using provider_types::ProviderResult;

ProviderResult<provider_types::MessageStream> stream_chat_completions(
    const provider_types::Provider& provider, const ChatCompletionsRoute& route,
    const provider_types::ModelConfig& model_config, std::string_view system,
    const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
    const base::CancellationToken& token) {
  auto body = formats::create_request(model_config, system, messages, tools, provider_types::ImageWireFormat::OpenAi,
                                      true);
  if (!body) return std::unexpected(ProviderError::from_error(body.error()));
  auto opened = request_log::start_log(model_config, *body);
  if (!opened) return std::unexpected(opened.error().to_provider_error());
  request_log::Handle log = std::move(*opened);

  auto response = provider_types::ProviderRetry::with_retry(
      provider,
      [&]() -> ProviderResult<net::StreamingResponse> {
        auto request = route.client.request(route.path).model_headers(model_config);
        if (!request) return std::unexpected(ProviderError::from_error(request.error()));
        auto sent = std::move(*request).streaming(true).response_post(*body, token);
        if (!sent) return std::unexpected(ProviderError::from_error(sent.error()));
        auto accepted = handle_status_with_limit(std::move(*sent), kDefaultBodyLimit, token);
        if (!accepted) {
          if (route.map_error) return std::unexpected(route.map_error(std::move(accepted).error()));
          return std::unexpected(std::move(accepted).error());
        }
        if (route.accept) return route.accept(std::move(*accepted));
        return accepted;
      },
      token);
  if (!response) {
    (void)request_log::error(log, response.error());
    return std::unexpected(std::move(response).error());
  }
  return stream_openai_compat(std::move(*response), std::move(log));
}

}  // namespace nuvex::providers
