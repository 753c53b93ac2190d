#include "providers/databricks_v2.hpp"

#include "providers/databricks.hpp"
#include "providers/utils.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "databricks_v2";
constexpr const char* kDisplayName = "Databricks AI Gateway";
constexpr const char* kDocLink = "https://docs.databricks.com/aws/en/ai-gateway/";

}  // namespace

provider_types::ProviderMetadata DatabricksV2ProviderDef::metadata() {
  canonical::ProviderSetupMetadata setup{
      .setup_method = canonical::ProviderSetupMethod::HostWithOauthFallback,
      .group = canonical::ProviderSetupGroup::Additional,
      .docs_url = kDocLink,
      .aliases = {"databricks_ai_gateway"},
      .field_overrides =
          {
              {"DATABRICKS_HOST", "Host URL", "https://your-workspace.cloud.databricks.com"},
              {"DATABRICKS_TOKEN", "Access Token", "Paste your access token"},
          },
  };
  return provider_types::ProviderMetadata(
             kName, kDisplayName, "Models on Databricks AI Gateway v2", "databricks-gpt-5-5",
             {"databricks-gpt-5-5", "databricks-claude-opus-4-7"}, kDocLink,
             {
                 provider_types::ConfigKey("DATABRICKS_HOST", true, false, std::nullopt, true),
                 provider_types::ConfigKey("DATABRICKS_TOKEN", false, true, std::nullopt, true),
             })
      .with_setup(std::move(setup));
}

base::Result<void> databricks_v2_def::cleanup() { return databricks_def::cleanup(); }

}  // namespace nuvex::providers
