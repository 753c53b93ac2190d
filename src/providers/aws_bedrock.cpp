#include "providers/aws_bedrock.hpp"

#include <cstddef>
#include <string_view>

#include "providers/utils.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "aws_bedrock";
constexpr const char* kDisplayName = "Amazon Bedrock";

struct KnownModel {
  std::string_view name;
  std::optional<std::size_t> context_limit;
};

// The models the provider offers without asking Bedrock; a listed context
// window is used as is, the others are described by the model catalog.
constexpr KnownModel kKnownModels[] = {
    {"global.anthropic.claude-sonnet-5", std::nullopt},
    {"us.anthropic.claude-sonnet-4-5-20250929-v1:0", std::nullopt},
    {"us.anthropic.claude-sonnet-4-20250514-v1:0", std::nullopt},
    {"us.anthropic.claude-3-7-sonnet-20250219-v1:0", std::nullopt},
    {"us.anthropic.claude-opus-4-20250514-v1:0", std::nullopt},
    {"us.anthropic.claude-opus-4-1-20250805-v1:0", std::nullopt},
    {"openai.gpt-5.5", std::nullopt},
    {"openai.gpt-5.4", std::nullopt},
    {"openai.gpt-5.6-sol", std::nullopt},
    {"openai.gpt-5.6-terra", std::nullopt},
    {"openai.gpt-5.6-luna", std::nullopt},
    {"google.gemma-4-31b", 262144},
    {"google.gemma-4-26b-a4b", 262144},
    {"google.gemma-4-e2b", std::nullopt},
};

}  // namespace

provider_types::ProviderMetadata BedrockProvider::metadata() {
  std::vector<provider_types::ModelInfo> models;
  for (const auto& known : kKnownModels) {
    if (known.context_limit) {
      models.push_back({.name = std::string(known.name), .context_limit = known.context_limit});
    } else {
      models.push_back(provider_types::model_info_for_provider_model(kName, known.name));
    }
  }
  canonical::ProviderSetupMetadata setup{
      .setup_method = canonical::ProviderSetupMethod::CloudCredentials,
      .group = canonical::ProviderSetupGroup::Additional,
      .field_overrides = {{"AWS_REGION", "AWS Region", "us-west-2"}},
  };
  return provider_types::ProviderMetadata::with_models(
             kName, kDisplayName,
             "Run models through Amazon Bedrock. Supports AWS SSO profiles - run 'aws sso login --profile "
             "<profile-name>' before using. Configure with AWS_PROFILE and AWS_REGION, use environment "
             "variables/credentials, or use AWS_BEARER_TOKEN_BEDROCK for bearer token authentication. Region is "
             "required for bearer token auth (can be set via AWS_REGION, AWS_DEFAULT_REGION, or AWS profile). Prompt "
             "caching can be enabled for Anthropic Claude models by setting BEDROCK_ENABLE_CACHING=true. Responses "
             "stream via the ConverseStream API; set BEDROCK_DISABLE_STREAMING=true to fall back to blocking "
             "Converse calls.",
             "us.anthropic.claude-sonnet-4-5-20250929-v1:0", std::move(models),
             "https://docs.aws.amazon.com/bedrock/latest/userguide/models-supported.html",
             {
                 provider_types::ConfigKey("AWS_PROFILE", false, false, "default", true),
                 provider_types::ConfigKey("AWS_REGION", true, false, "us-east-1", true),
                 provider_types::ConfigKey("AWS_BEARER_TOKEN_BEDROCK", false, true, std::nullopt, true),
                 provider_types::ConfigKey("BEDROCK_ENABLE_CACHING", false, false, "false"),
                 provider_types::ConfigKey("BEDROCK_DISABLE_STREAMING", false, false, "false"),
             })
      .with_setup(std::move(setup));
}

}  // namespace nuvex::providers
