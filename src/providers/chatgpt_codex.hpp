#pragma once

// GPT Codex models through a ChatGPT subscription: the Codex Responses
// endpoint of the ChatGPT backend (the setting CHATGPT_CODEX_HOST, base +
// "/backend-api/codex"), signed in with the ChatGPT login of
// chatgpt_codex_auth. Every attempt asks the login for a token and builds its
// own HTTP client.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/chatgpt_codex_auth.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::providers {

namespace chatgpt_codex {

// Whether the token file "chatgpt_codex/tokens.json" of the config directory
// holds a login, expired or not.
bool has_cached_token();

// CHATGPT_CODEX_HOST (https unless loopback) + "/backend-api/codex".
base::Result<std::string> codex_base_url();

}  // namespace chatgpt_codex

class ChatGptCodexProvider final : public provider_types::Provider {
 public:
  explicit ChatGptCodexProvider(chatgpt_codex::TokenCache cache) : cache_(std::move(cache)) {}

  static provider_types::ProviderMetadata metadata();
  // Reads nothing and never fails; the first call signs in.
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig>);
  // Signs out by deleting the token file; never fails, whatever the removal
  // gives.
  static base::Result<void> cleanup();

  std::string get_name() const override { return "chatgpt_codex"; }
  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig& model_config, std::string_view system,
      const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
      const base::CancellationToken& token) const override;
  // The shared back-off, with a refused request (400 and the like) final.
  provider_types::retry::RetryConfig retry_config() const override;
  provider_types::ProviderResult<std::vector<std::string>> fetch_supported_models(
      const base::CancellationToken& token) const override;
  // The browser sign-in. The stored login stays in place until a new one is
  // saved, so a sign-in that fails or is killed signs nobody out.
  provider_types::ProviderResult<void> configure_oauth(const base::CancellationToken& token) const override;

 private:
  chatgpt_codex::TokenCache cache_;
};

// What the model inventory needs of this kind.
inventory_identity::InventoryRegistration chatgpt_codex_inventory();

}  // namespace nuvex::providers
