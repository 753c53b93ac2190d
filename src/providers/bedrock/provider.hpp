#pragma once

// Amazon Bedrock: ConverseStream (the default), Converse when
// BEDROCK_DISABLE_STREAMING is true, and the regional mantle endpoint's
// Responses API for the OpenAI and Gemma models of the built-in table. The
// Converse operations are signed with SigV4 for the service "bedrock", or
// carry the bearer token instead. Immutable once built; every call may run on
// many threads at once.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aws/credentials.hpp"
#include "base/json.hpp"
#include "net/http_client.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/request_log.hpp"
#include "providers/hosted.hpp"

namespace nuvex::providers::bedrock {

inline constexpr std::chrono::seconds kRequestTimeout{600};
inline constexpr std::chrono::seconds kConnectTimeout{30};

struct BedrockSetup {
  std::optional<std::string> region;
  std::optional<std::string> bearer_token;
  provider_types::retry::RetryConfig retry_config;
  // Null in bearer mode.
  std::shared_ptr<aws::CredentialsProvider> credentials;
  // Without a region there is none: Converse calls then fail.
  std::optional<std::string> runtime_endpoint;
  std::optional<std::string> mantle_endpoint;
  ProviderSettings settings;
  // Bounds the wait for a reply's head and each silence of its body.
  std::chrono::seconds request_timeout = kRequestTimeout;
};

// What one Converse or ConverseStream request carries besides the model id.
struct RequestParts {
  base::Json system = base::Json::array();
  base::Json messages = base::Json::array();
  std::optional<base::Json> tool_config;
  base::Json inference_config = base::Json::object();
  std::optional<base::Json> additional_model_request_fields;
};

class BedrockProvider final : public provider_types::Provider {
 public:
  explicit BedrockProvider(BedrockSetup setup);

  std::string get_name() const override { return "aws_bedrock"; }
  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig& model_config, std::string_view system,
      const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
      const base::CancellationToken& token) const override;
  std::size_t get_context_limit(std::string_view model_name, std::optional<std::size_t> explicit_limit,
                                const base::CancellationToken& token) const override;
  provider_types::retry::RetryConfig retry_config() const override { return setup_.retry_config; }
  provider_types::ProviderResult<std::vector<std::string>> fetch_supported_models(
      const base::CancellationToken& token) const override;

  const std::optional<std::string>& region() const { return setup_.region; }
  bool bearer_mode() const { return setup_.bearer_token.has_value(); }

  provider_types::ProviderResult<RequestParts> build_request_parts(const provider_types::ModelConfig& model_config,
                                                                   std::string_view system,
                                                                   const std::vector<conversation::Message>& messages,
                                                                   const std::vector<mcp::Tool>& tools) const;

 private:
  // One Converse ("converse") or ConverseStream ("converse-stream") attempt:
  // the accepted response, or the failure mapped for that operation.
  provider_types::ProviderResult<net::StreamingResponse> converse_attempt(
      const provider_types::ModelConfig& model_config, std::string_view system,
      const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
      const std::optional<std::string>& session_id, bool streaming, const base::CancellationToken& token) const;
  provider_types::ProviderResult<provider_types::MessageStream> stream_via_converse(
      const provider_types::ModelConfig& model_config, std::string_view system,
      const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
      const std::optional<std::string>& session_id, const base::CancellationToken& token) const;
  provider_types::ProviderResult<provider_types::MessageStream> stream_via_responses(
      const provider_types::ModelConfig& model_config, std::string_view row_name, std::string_view request_model,
      std::string_view system, const std::vector<conversation::Message>& messages,
      const std::vector<mcp::Tool>& tools, const std::optional<std::string>& session_id,
      const base::CancellationToken& token) const;
  provider_types::ProviderResult<net::StreamingResponse> post_mantle_streaming(
      const std::string& body, const std::optional<std::string>& session_id, const base::CancellationToken& token) const;

  BedrockSetup setup_;
  net::HttpClient http_;
};

// The reply of an accepted ConverseStream request as partial messages and a
// last usage item; the stream owns the response and the log entry.
provider_types::MessageStream converse_stream_messages(net::StreamingResponse response, std::string model_name,
                                                       provider_types::request_log::Handle log);

// An error reply of Converse or ConverseStream as the provider error of that
// operation; `type` and `message` as the service names them.
provider_types::ProviderError converse_error(std::string_view type, std::string_view message, bool streaming);

// The "<Name>: <message>" rendering of a service exception.
std::string exception_text(std::string_view type, std::string_view message);

// A session id that can travel as a header value.
bool is_valid_header_value(std::string_view value);

}  // namespace nuvex::providers::bedrock
