#include "providers/gcp_vertex_ai.hpp"

#include "providers/utils.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "gcp_vertex_ai";
constexpr const char* kDisplayName = "GCP Vertex AI";

}  // namespace

provider_types::ProviderMetadata GcpVertexAIProviderDef::metadata() {
  canonical::ProviderSetupMetadata setup{
      .setup_method = canonical::ProviderSetupMethod::CloudCredentials,
      .group = canonical::ProviderSetupGroup::Additional,
      .field_overrides =
          {
              {"GCP_PROJECT_ID", "Project ID", "my-gcp-project"},
              {"GCP_LOCATION", "Location", "us-central1"},
          },
  };
  return provider_types::ProviderMetadata(
             kName, kDisplayName, "Access variety of AI models such as Claude, Gemini through Vertex AI",
             "gemini-2.5-flash",
             {"claude-opus-4-6", "claude-sonnet-4-6", "claude-opus-4-5@20251101", "claude-sonnet-4-5@20250929",
              "claude-opus-4-1@20250805", "claude-haiku-4-5@20251001", "claude-opus-4@20250514",
              "claude-sonnet-4@20250514", "gemini-3.1-flash-lite", "gemini-3.1-pro-preview", "gemini-3-flash-preview",
              "gemini-2.5-pro", "gemini-2.5-flash", "gemini-2.5-flash-lite"},
             "https://cloud.google.com/vertex-ai/generative-ai/docs",
             {
                 provider_types::ConfigKey("GCP_PROJECT_ID", true, false, std::nullopt, true),
                 provider_types::ConfigKey("GCP_LOCATION", true, false, "us-central1", true),
                 provider_types::ConfigKey("GCP_MAX_RETRIES", false, false, "6"),
                 provider_types::ConfigKey("GCP_INITIAL_RETRY_INTERVAL_MS", false, false, "5000"),
                 provider_types::ConfigKey("GCP_BACKOFF_MULTIPLIER", false, false, "2"),
                 provider_types::ConfigKey("GCP_MAX_RETRY_INTERVAL_MS", false, false, "320000"),
             })
      .with_setup(std::move(setup));
}

}  // namespace nuvex::providers
