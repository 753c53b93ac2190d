#pragma once

// The streamed Chat Completions turn of the hosted gateways: build the body,
// open the request log, POST inside the provider's retry loop and decode the
// accepted event stream.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.hpp"
#include "net/http_client.hpp"
#include "provider_types/provider.hpp"
#include "providers/api_client.hpp"

namespace nuvex::providers {

// Checks a response the status mapping let through, inside the attempt: a
// failure is retried like any other.
using AcceptResponse = std::function<provider_types::ProviderResult<net::StreamingResponse>(net::StreamingResponse)>;
// Changes the mapped error of a refused status before the retry loop sees it.
using MapStatusError = std::function<provider_types::ProviderError(provider_types::ProviderError)>;

struct ChatCompletionsRoute {
  const ApiClient& client;
  std::string path;
  MapStatusError map_error = nullptr;
  AcceptResponse accept = nullptr;
};

provider_types::ProviderResult<provider_types::MessageStream> stream_chat_completions(
    const provider_types::Provider& provider, const ChatCompletionsRoute& route,
    const provider_types::ModelConfig& model_config, std::string_view system,
    const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
    const base::CancellationToken& token);

}  // namespace nuvex::providers
