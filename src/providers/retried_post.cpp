#include "providers/retried_post.hpp"

#include "provider_types/retry.hpp"
#include "providers/http_status.hpp"

namespace nuvex::providers {

namespace request_log = provider_types::request_log;

ProviderResult<net::StreamingResponse> post_with_retry(const provider_types::Provider& provider, const TurnPost& post,
                                                       const provider_types::ModelConfig& model_config,
                                                       const base::Json& body, const base::CancellationToken& token) {
  return provider_types::ProviderRetry::with_retry(
      provider,
      [&]() -> ProviderResult<net::StreamingResponse> {
        auto request = post.client.request(post.path).model_headers(model_config);
        if (!request) return std::unexpected(ProviderError::from_error(request.error()));
        auto sent = std::move(*request).streaming(post.streaming).response_post(body, token);
        if (!sent) return std::unexpected(ProviderError::from_error(sent.error()));
        return handle_status(std::move(*sent), token);
      },
      token);
}

ProviderResult<net::StreamingResponse> post_logged_with_retry(const provider_types::Provider& provider,
                                                              const TurnPost& post,
                                                              const provider_types::ModelConfig& model_config,
                                                              const base::Json& body, request_log::Handle& log,
                                                              const base::CancellationToken& token) {
  auto response = post_with_retry(provider, post, model_config, body, token);
  if (!response) (void)request_log::error(log, response.error());
  return response;
}

}  // namespace nuvex::providers
