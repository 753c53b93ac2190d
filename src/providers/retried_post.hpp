#pragma once

// The POST of a model turn: sent inside the provider's retry loop, each
// attempt's reply checked by the status mapping before it counts.

#include <string_view>

#include "base/cancellation.hpp"
#include "base/json.hpp"
#include "net/http_client.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/request_log.hpp"
#include "providers/api_client.hpp"

namespace nuvex::providers {

struct TurnPost {
  const ApiClient& client;
  std::string_view path;
  // False asks for the whole reply at once.
  bool streaming = true;
};

provider_types::ProviderResult<net::StreamingResponse> post_with_retry(const provider_types::Provider& provider,
                                                                       const TurnPost& post,
                                                                       const provider_types::ModelConfig& model_config,
                                                                       const base::Json& body,
                                                                       const base::CancellationToken& token);

// `post_with_retry`, the error of the last attempt written into `log` too.
provider_types::ProviderResult<net::StreamingResponse> post_logged_with_retry(
    const provider_types::Provider& provider, const TurnPost& post, const provider_types::ModelConfig& model_config,
    const base::Json& body, provider_types::request_log::Handle& log, const base::CancellationToken& token);

}  // namespace nuvex::providers
