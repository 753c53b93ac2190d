#pragma once

// Models of a Google Cloud project on Vertex AI: Claude through the Anthropic
// publisher's raw-predict operations, Gemini and "-maas" models through
// generate-content, always streamed. The provider runs its own retry loop
// (429 and 529 counted apart, one credential reload per call) and tries a
// request that failed at the configured location once more where the model's
// family is always served. Immutable once built; calls may run on many
// threads at once.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/gcp_auth.hpp"
#include "providers/gcp_vertex_ai/models.hpp"

namespace nuvex::providers::gcp_vertex_ai {

inline constexpr const char* kGlobalEndpoint = "https://aiplatform.googleapis.com";
inline constexpr const char* kResourceManagerHost = "https://cloudresourcemanager.googleapis.com";
inline constexpr int kStatusApiOverloaded = 529;
inline constexpr std::chrono::seconds kRequestTimeout{600};
inline constexpr std::chrono::seconds kConnectTimeout{30};

// The fourteen models offered, Claude first.
const std::vector<std::string>& known_models();

struct GcpVertexAIError {
  enum class Kind { InvalidUrl, AuthFailure };
  Kind kind;
  std::string text;

  std::string display() const;
};

struct VertexSettings {
  std::string project_id;
  std::string location;
  // Every location's requests go here when set; otherwise the global
  // address, or its regional form "<location>-aiplatform…".
  std::optional<std::string> endpoint;
  std::string resource_manager_host = kResourceManagerHost;
  provider_types::retry::RetryConfig retry;
  std::optional<std::string> metadata_base;
  // Bounds the wait for a reply's head and each silence of its body.
  std::chrono::seconds request_timeout = kRequestTimeout;
};

// "global" or the regional form of the global address for `location`.
std::string host_for_location(std::string_view location);

// The message of a retried 429 reply; the body only picks the wording.
std::string rate_limit_error_message(std::string_view body);

// Whether `model` is admitted by the "allowedValues" of the organisation
// policy on Vertex AI models; names of neither known publisher always are.
bool is_model_allowed(std::string_view model, const std::vector<std::string>& allowed_values);

class GcpVertexAIProvider final : public provider_types::Provider {
 public:
  GcpVertexAIProvider(VertexSettings settings, std::shared_ptr<gcp::GcpAuth> auth);

  std::string get_name() const override { return "gcp_vertex_ai"; }
  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig& model_config, std::string_view system,
      const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
      const base::CancellationToken& token) const override;
  // The known models narrowed by the project's organisation policy; the
  // whole list whenever the policy cannot be read. Never fails.
  provider_types::ProviderResult<std::vector<std::string>> fetch_supported_models(
      const base::CancellationToken& token) const override;

  std::expected<std::string, GcpVertexAIError> build_request_url(const provider_types::ModelConfig& model_config,
                                                                 const ModelProvider& publisher,
                                                                 std::string_view location, bool streaming) const;
  const VertexSettings& settings() const { return settings_; }

 private:
  std::expected<std::string, GcpVertexAIError> get_auth_header(const base::CancellationToken& token) const;
  provider_types::ProviderResult<net::StreamingResponse> post_stream(const provider_types::ModelConfig& model_config,
                                                                     const RequestContext& request,
                                                                     const base::CancellationToken& token) const;
  provider_types::ProviderResult<net::StreamingResponse> post_stream_with_location(
      const provider_types::ModelConfig& model_config, const RequestContext& request, std::string_view location,
      const base::CancellationToken& token) const;
  provider_types::ProviderResult<net::StreamingResponse> send_request_with_retry(
      const std::string& url, const base::Json& payload, const provider_types::ModelConfig& model_config,
      const base::CancellationToken& token) const;
  std::vector<std::string> filter_by_org_policy(std::vector<std::string> models,
                                                const base::CancellationToken& token) const;

  VertexSettings settings_;
  std::string host_;
  std::shared_ptr<gcp::GcpAuth> auth_;
  net::HttpClient client_;
  std::shared_ptr<const session_context::RequestHook> request_hook_;
};

}  // namespace nuvex::providers::gcp_vertex_ai
