#include "providers/databricks.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/private_file.hpp"
#include "providers/utils.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "databricks";
constexpr const char* kDisplayName = "Databricks";

}  // namespace

provider_types::ProviderMetadata DatabricksProviderDef::metadata() {
  canonical::ProviderSetupMetadata setup{
      .setup_method = canonical::ProviderSetupMethod::HostWithOauthFallback,
      .setup_capabilities = {.auth = true},
      .field_overrides =
          {
              {"DATABRICKS_HOST", "Host URL", "https://your-workspace.cloud.databricks.com"},
              {"DATABRICKS_TOKEN", "Access Token", "Paste your access token"},
          },
  };
  return provider_types::ProviderMetadata(
             kName, kDisplayName, "Models on Databricks AI Gateway", "databricks-claude-sonnet-4",
             {"databricks-claude-sonnet-4-5", "databricks-meta-llama-3-3-70b-instruct",
              "databricks-meta-llama-3-1-405b-instruct"},
             "https://docs.databricks.com/aws/en/generative-ai/external-models/",
             {
                 provider_types::ConfigKey("DATABRICKS_HOST", true, false, std::nullopt, true),
                 provider_types::ConfigKey("DATABRICKS_TOKEN", false, true, std::nullopt, true),
             })
      .with_setup(std::move(setup));
}

base::Result<void> databricks_def::cleanup() {
  const auto folder = config_file("databricks/oauth");
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(
        base::Error::of(ec, fmt::format("Failed to remove {}: {}", base::quoted_path(folder), ec.message())));
  }
  return {};
}

}  // namespace nuvex::providers
