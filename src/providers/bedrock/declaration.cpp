// The "aws_bedrock" kind: its descriptor, and the creation of a provider from
// the settings in bearer-token or credential mode.

#include <fmt/format.h>

#include "aws/config_files.hpp"
#include "aws/endpoint.hpp"
#include "base/utf8.hpp"
#include "providers/aws_bedrock.hpp"
#include "providers/aws_settings.hpp"
#include "providers/bedrock/model_table.hpp"
#include "providers/bedrock/provider.hpp"
#include "providers/utils.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "aws_bedrock";
constexpr std::string_view kRuntimeTemplate = "https://bedrock-runtime.{region}.amazonaws.com";
constexpr std::string_view kMantleTemplate = "https://bedrock-mantle.{region}.api.aws";

std::optional<std::string> non_empty(config::ConfigResult<std::string> value, bool trim = false) {
  if (!value) return std::nullopt;
  std::string text = trim ? std::string(base::trim_white_space(*value)) : std::move(*value);
  if (text.empty()) return std::nullopt;
  return text;
}

std::string with_region(std::string_view text, std::string_view region) {
  std::string out(text);
  for (auto at = out.find("{region}"); at != std::string::npos; at = out.find("{region}", at + region.size()))
    out.replace(at, 8, region);
  return out;
}

}  // namespace

provider_types::ProviderMetadata BedrockProviderDef::metadata() {
  std::vector<provider_types::ModelInfo> models;
  for (const auto& row : bedrock::model_table()) {
    if (row.context_limit) {
      models.push_back({.name = std::string(row.name), .context_limit = *row.context_limit});
    } else {
      models.push_back(provider_types::model_info_for_provider_model(kName, row.name));
    }
  }
  canonical::ProviderSetupMetadata setup{
      .setup_method = canonical::ProviderSetupMethod::CloudCredentials,
      .group = canonical::ProviderSetupGroup::Additional,
      .field_overrides = {{"AWS_REGION", "AWS Region", "us-west-2"}},
  };
  return provider_types::ProviderMetadata::with_models(
             kName, "Amazon Bedrock",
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

base::Result<std::shared_ptr<provider_types::Provider>> BedrockProviderDef::from_settings(
    const ProviderSettings& settings) {
  aws::ChainOptions chain{.env = aws_environment({.include_bedrock_bearer_token = false})};
  const auto profile = non_empty(settings.param("AWS_PROFILE"));
  if (profile) chain.profile = profile;
  const std::string profile_name = profile.value_or(aws::selected_profile(chain.env));

  bedrock::BedrockSetup setup;
  setup.settings = settings;
  setup.bearer_token = non_empty(settings.secret("AWS_BEARER_TOKEN_BEDROCK"), true);
  setup.region = non_empty(settings.param("AWS_REGION"));
  if (setup.region) {
    NUVEX_TRY(aws::check_region(*setup.region));
  } else {
    setup.region = NUVEX_TRY(aws::resolve_region(chain.env, profile_name));
  }

  if (setup.bearer_token && !setup.region)
    return base::fail(
        "AWS region is required when using AWS_BEARER_TOKEN_BEDROCK authentication. Set AWS_REGION, "
        "AWS_DEFAULT_REGION, or configure region in your AWS profile.");
  if (setup.region) {
    setup.runtime_endpoint =
        NUVEX_TRY(aws::service_endpoint(chain.env, "AWS_ENDPOINT_URL_BEDROCK_RUNTIME", kRuntimeTemplate, *setup.region));
    const auto mantle = non_empty(settings.param("BEDROCK_MANTLE_HOST")).value_or(std::string(kMantleTemplate));
    setup.mantle_endpoint = NUVEX_TRY(aws::checked_endpoint(with_region(mantle, *setup.region), "BEDROCK_MANTLE_HOST"));
  }

  if (!setup.bearer_token) {
    auto credentials = std::make_shared<aws::CredentialsProvider>(std::move(chain));
    if (auto first = credentials->credentials(); !first)
      return base::fail(fmt::format(
          "Failed to load AWS credentials: {}. Make sure to run 'aws sso login --profile <your-profile>' if using SSO",
          first.error().message()));
    setup.credentials = std::move(credentials);
  }
  setup.retry_config = bedrock::load_retry_config(settings);
  return std::make_shared<bedrock::BedrockProvider>(std::move(setup));
}

}  // namespace nuvex::providers
