#include "providers/github_copilot.hpp"

#include <algorithm>
#include <string>

#include "store/config/config.hpp"
#include "providers/utils.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "github_copilot";
constexpr const char* kDisplayName = "GitHub Copilot";
constexpr std::string_view kDefaultHost = "github.com";

std::string normalize_host(std::string_view host) {
  while (host.ends_with('/')) host.remove_suffix(1);
  if (host.starts_with("https://")) host.remove_prefix(8);
  return std::string(host);
}

}  // namespace

provider_types::ProviderMetadata GithubCopilotProvider::metadata() {
  canonical::ProviderSetupMetadata setup{.setup_method = canonical::ProviderSetupMethod::OauthDeviceCode, .native_connect_query = "GitHub Copilot", .setup_capabilities = {.auth = true}};
  return provider_types::ProviderMetadata(
             kName, kDisplayName, "GitHub Copilot. Run `nuvex configure` and select copilot to set up.", "gpt-4.1",
             {"claude-haiku-4.5", "claude-opus-4.5", "claude-opus-4.6", "claude-opus-4.7", "claude-sonnet-4",
              "claude-sonnet-4.5", "claude-sonnet-4.6", "gemini-2.5-pro", "gemini-3-flash-preview",
              "gemini-3.1-pro-preview", "gpt-4.1", "gpt-4o", "grok-code-fast-1", "gpt-5-mini", "gpt-5.2",
              "gpt-5.2-codex", "gpt-5.3-codex", "gpt-5.4", "gpt-5.4-mini", "gpt-5.5"},
             "https://docs.github.com/en/copilot/using-github-copilot/ai-models",
             {
                 provider_types::ConfigKey::new_oauth_device_code("GITHUB_COPILOT_TOKEN", true, true, std::nullopt),
                 provider_types::ConfigKey("GITHUB_COPILOT_HOST", false, false, std::nullopt),
                 provider_types::ConfigKey("GITHUB_COPILOT_CLIENT_ID", false, false, std::nullopt),
                 provider_types::ConfigKey("GITHUB_COPILOT_TOKEN_URL", false, false, std::nullopt),
             })
      .with_setup(std::move(setup));
}

std::filesystem::path github_copilot::token_cache_path(std::string_view host) {
  auto normalized = normalize_host(host);
  if (normalized == kDefaultHost) return config_file("githubcopilot/info.json");
  std::ranges::replace(normalized, '/', '.');
  std::ranges::replace(normalized, ':', '.');
  return config_file(std::filesystem::path("githubcopilot") / normalized / "info.json");
}

base::Result<void> GithubCopilotProvider::cleanup() {
  auto host =
      config::Config::global().get_param<std::string>("GITHUB_COPILOT_HOST").value_or(std::string(kDefaultHost));
  return remove_file_if_present(github_copilot::token_cache_path(host));
}

}  // namespace nuvex::providers
