#include "providers/huggingface.hpp"

#include <filesystem>
#include <system_error>

#include "base/time.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "huggingface";
constexpr const char* kDisplayName = "Hugging Face";
constexpr const char* kDocLink = "https://huggingface.co/docs/inference-providers";

}  // namespace

provider_types::ProviderMetadata HuggingFaceProvider::metadata() {
  canonical::ProviderSetupMetadata setup{.setup_method = canonical::ProviderSetupMethod::SingleApiKey, .docs_url = kDocLink, .aliases = {"huggingface", "hf"}};
  return provider_types::ProviderMetadata(
             kName, kDisplayName, "Hugging Face Inference Providers via the Hugging Face Router",
             "Qwen/Qwen3-Coder-480B-A35B-Instruct",
             {"MiniMaxAI/MiniMax-M2.1",
              "MiniMaxAI/MiniMax-M2.5",
              "MiniMaxAI/MiniMax-M2.7",
              "Qwen/Qwen3-235B-A22B-Thinking",
              "Qwen/Qwen3-Coder-480B-A35B-Instruct",
              "Qwen/Qwen3-Coder-Next",
              "Qwen/Qwen3-Embedding-4B",
              "Qwen/Qwen3-Embedding-8B",
              "Qwen/Qwen3-Next-80B-A3B-Instruct",
              "Qwen/Qwen3-Next-80B-A3B-Thinking",
              "Qwen/Qwen3.5-397B-A17B",
              "XiaomiMiMo/MiMo-V2-Flash",
              "deepseek-ai/DeepSeek-R1",
              "deepseek-ai/DeepSeek-V3.2",
              "deepseek-ai/DeepSeek-V4-Pro",
              "moonshotai/Kimi-K2-Instruct",
              "moonshotai/Kimi-K2-Thinking",
              "moonshotai/Kimi-K2.5",
              "moonshotai/Kimi-K2.6",
              "zai-org/GLM-4.7",
              "zai-org/GLM-4.7-Flash",
              "zai-org/GLM-5",
              "zai-org/GLM-5.1"},
             kDocLink,
             {
                 provider_types::ConfigKey("HF_TOKEN", true, true, std::nullopt, true),
                 provider_types::ConfigKey("HF_HOST", false, false, "https://router.huggingface.co/v1"),
             })
      .with_setup(std::move(setup));
}

base::Result<void> HuggingFaceProvider::cleanup() { return huggingface_auth::clear_oauth_token(); }

namespace huggingface_auth {

std::filesystem::path token_file_path() { return config_file("huggingface/oauth/tokens.json"); }

std::optional<HuggingFaceTokenData> load_oauth_token_from_path(const std::filesystem::path& path) {
  auto record = read_json_object(path);
  if (!record || !is_text_member(*record, "access_token") || !is_optional_text_member(*record, "refresh_token") ||
      !is_optional_text_member(*record, "expires_at")) {
    return std::nullopt;
  }
  HuggingFaceTokenData token{.access_token = (*record)["access_token"].get<std::string>()};
  if (is_text_member(*record, "refresh_token")) token.refresh_token = (*record)["refresh_token"].get<std::string>();
  if (is_text_member(*record, "expires_at")) {
    auto expires_at = base::parse_rfc3339((*record)["expires_at"].get<std::string>());
    if (!expires_at) return std::nullopt;
    token.expires_at = *expires_at;
  }
  return token;
}

std::optional<HuggingFaceTokenData> load_oauth_token() { return load_oauth_token_from_path(token_file_path()); }

base::Result<void> clear_oauth_token() {
  const auto path = token_file_path();
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return {};
  return remove_file_if_present(path);
}

bool has_usable_or_refreshable_oauth_token() {
  auto token = load_oauth_token();
  if (!token) return false;
  return !token->expires_at || std::chrono::system_clock::now() < *token->expires_at ||
         (token->refresh_token && !token->refresh_token->empty());
}

base::Result<bool> has_configured_token() {
  if (has_usable_or_refreshable_oauth_token()) return true;
  auto secret = config::Config::global().get_secret<std::string>("HF_TOKEN");
  if (secret) return true;
  if (secret.error().kind() == config::ConfigError::Kind::NotFound) return false;
  return std::unexpected(secret.error().into_error());
}

}  // namespace huggingface_auth

}  // namespace nuvex::providers

namespace nuvex::providers {

namespace {


// A lookup error counts as "no token".
bool huggingface_configured() {
  auto has = providers::huggingface_auth::has_configured_token();
  return has && *has;
}

}  // namespace

inventory_identity::InventoryRegistration huggingface_inventory() {
  using namespace inventory_identity;
  using namespace inventory_identity::registrations;
  using config::Config;
  const auto metadata = providers::HuggingFaceProvider::metadata();
  auto identity = make_identity_resolver([name = metadata.name, keys = metadata.config_keys] {
    return base::Result<InventoryIdentityInput>(default_inventory_identity(name, name, keys, Config::global()));
  });
  return InventoryRegistration{std::move(identity), make_configured_test(huggingface_configured), false};
}

}  // namespace nuvex::providers
