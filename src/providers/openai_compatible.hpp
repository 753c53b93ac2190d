#pragma once

// The generic provider for any service that speaks the Chat Completions wire
// format, the two reply-stream readers every OpenAI-format provider shares,
// and the line reader and log writer under them that other streamed formats
// use too.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "net/http_client.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/request_log.hpp"
#include "providers/api_client.hpp"
#include "providers/http_status.hpp"

namespace nuvex::providers {

using provider_types::MessageStream;

// The interface's default back-off, but a request the endpoint refused (a
// 400, a 404, a bad header) is final: the same request gets the same answer.
provider_types::retry::RetryConfig openai_family_retry_config();

class OpenAiCompatibleProvider final : public provider_types::Provider {
 public:
  // `completions_prefix` is empty or segments each ending in "/".
  OpenAiCompatibleProvider(std::string name, ApiClient api_client, std::string completions_prefix,
                           bool supports_streaming)
      : api_client_(std::move(api_client)),
        name_(std::move(name)),
        completions_prefix_(std::move(completions_prefix)),
        supports_streaming_(supports_streaming) {}

  ProviderResult<MessageStream> stream_payload(const provider_types::ModelConfig& model_config, base::Json payload,
                                               const base::CancellationToken& token) const;
  // The body `stream` would send, with `request_model` as "model" and
  // `classify_model` deciding the model-dependent choices.
  ProviderResult<base::Json> build_request_for_model(const provider_types::ModelConfig& model_config,
                                                     std::string_view request_model, std::string_view classify_model,
                                                     std::string_view system,
                                                     const std::vector<conversation::Message>& messages,
                                                     const std::vector<mcp::Tool>& tools) const;

  std::string get_name() const override { return name_; }
  const ApiClient& api_client() const { return api_client_; }
  ProviderResult<MessageStream> stream(const provider_types::ModelConfig& model_config, std::string_view system,
                                       const std::vector<conversation::Message>& messages,
                                       const std::vector<mcp::Tool>& tools,
                                       const base::CancellationToken& token) const override;
  ProviderResult<std::vector<std::string>> fetch_supported_models(const base::CancellationToken& token) const override;
  provider_types::ProviderResult<void> refresh_credentials(const base::CancellationToken& token) const override;
  provider_types::retry::RetryConfig retry_config() const override { return openai_family_retry_config(); }

 private:
  ApiClient api_client_;
  std::string name_;
  std::string completions_prefix_;
  bool supports_streaming_;
};

// Whole lines of an event-stream reply body without their line ends, each at
// most BodyLines' cap and valid UTF-8, the first with text in it a field or
// a comment; a line that is not ends the lines with its error, which names
// the content type or what the line holds.
base::Stream<base::Result<std::string>> reply_lines(net::StreamingResponse response);
// A record of a provider's own drawn from a reply's usage, logged just
// before the item that carries the usage; nothing writes none.
using UsageRecord = std::optional<base::Json> (*)(const conversation::ProviderUsage& usage);

// Each item of `decoded` written to the log entry as it passes; the first
// error, or a failed write, is the last item. The entry is closed when the
// stream ends or is dropped.
MessageStream logged(MessageStream decoded, provider_types::request_log::Handle log,
                     UsageRecord usage_record = nullptr);

// The reply of an accepted Chat Completions request as partial messages; the
// stream owns the response and the log entry, and closes the entry when it
// ends or is dropped.
MessageStream stream_openai_compat(net::StreamingResponse response, provider_types::request_log::Handle log);
// The same for a Responses API request.
MessageStream stream_responses_compat(net::StreamingResponse response, provider_types::request_log::Handle log);

// The ids of a "models" reply the status check let through: an "error"
// member is an authentication failure, a reply without a "data" array a
// failed request.
ProviderResult<std::vector<std::string>> models_from_listing(const base::Json& document);

// The string ids of a models list (an object's "data" array, or a bare
// array), in byte order.
provider_types::ProviderResult<std::vector<std::string>> parse_model_ids(const base::Json& document);

}  // namespace nuvex::providers
