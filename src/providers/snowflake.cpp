#include "providers/snowflake.hpp"

#include "providers/utils.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "snowflake";
constexpr const char* kDisplayName = "Snowflake";

}  // namespace

provider_types::ProviderMetadata SnowflakeProviderDef::metadata() {
  canonical::ProviderSetupMetadata setup{
      .setup_method = canonical::ProviderSetupMethod::ConfigFields,
      .group = canonical::ProviderSetupGroup::Additional,
      .field_overrides =
          {
              {"SNOWFLAKE_HOST", "Host URL", "https://your-account.snowflakecomputing.com"},
              {"SNOWFLAKE_TOKEN", "Access Token", "Paste your access token"},
          },
  };
  return provider_types::ProviderMetadata(
             kName, kDisplayName, "Access the latest models using Snowflake Cortex services.", "claude-sonnet-4-5",
             {"claude-sonnet-4-5", "claude-haiku-4-5", "claude-4-sonnet", "claude-4-opus", "claude-3-7-sonnet",
              "claude-3-5-sonnet"},
             "https://docs.snowflake.com/en/user-guide/snowflake-cortex/llm-functions",
             {
                 provider_types::ConfigKey("SNOWFLAKE_HOST", true, false, std::nullopt, true),
                 provider_types::ConfigKey("SNOWFLAKE_TOKEN", true, true, std::nullopt, true),
             })
      .with_setup(std::move(setup));
}

}  // namespace nuvex::providers
