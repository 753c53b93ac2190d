#pragma once

// Text Generation Inference endpoints on Amazon SageMaker: the conversation
// flattened into one plain-text prompt, sent with InvokeEndpoint (signed
// with SigV4 for the service "sagemaker"), and one whole reply with its HTML
// tags removed. No tools and no token streaming.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aws/credentials.hpp"
#include "base/error.hpp"
#include "net/http_client.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/hosted.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::providers {

struct SageMakerTgiSetup {
  std::string endpoint_name;
  std::optional<std::string> region;
  // Without a region there is none: requests then fail.
  std::optional<std::string> runtime_endpoint;
  std::shared_ptr<aws::CredentialsProvider> credentials;
};

class SageMakerTgiProvider final : public provider_types::Provider {
 public:
  explicit SageMakerTgiProvider(SageMakerTgiSetup setup) : setup_(std::move(setup)) {}

  std::string get_name() const override { return "sagemaker_tgi"; }
  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig& model_config, std::string_view system,
      const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
      const base::CancellationToken& token) const override;

 private:
  provider_types::ProviderResult<base::Json> invoke_endpoint(const base::Json& body,
                                                             const std::optional<std::string>& session_id,
                                                             const base::CancellationToken& token) const;

  SageMakerTgiSetup setup_;
  net::HttpClient http_;
};

// The system part, the last three messages and the closing "Assistant: ".
std::string build_tgi_prompt(std::string_view system, const std::vector<conversation::Message>& messages);
// The reply text without HTML tags, trimmed.
std::string clean_tgi_text(std::string text);

struct SageMakerTgiProviderDef {
  static provider_types::ProviderMetadata metadata();
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(std::vector<config::ExtensionConfig>,
                                                                          std::optional<provider_types::TlsConfig>) {
    return from_settings(ProviderSettings::global());
  }
  static base::Result<std::shared_ptr<provider_types::Provider>> from_settings(const ProviderSettings& settings);
};

}  // namespace nuvex::providers
