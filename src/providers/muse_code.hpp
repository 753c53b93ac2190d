#pragma once

// Meta's Muse Spark models through a Muse Code subscription: the Anthropic
// Messages provider pointed at the Muse Code API, authorised with the key
// minted from the user's Meta login (muse_code_auth), which every call
// checks (and renews) before anything is sent.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/anthropic.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "providers/muse_code_auth.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::providers {

class MuseCodeProvider final : public provider_types::Provider {
 public:
  MuseCodeProvider(std::unique_ptr<AnthropicProvider> inner, std::shared_ptr<const muse_code_def::MuseCodeAuth> auth)
      : inner_(std::move(inner)), auth_(std::move(auth)) {}

  // Signs out by deleting "muse_code/token.json" under the refresh lock, so
  // that a renewal or sign-in running at the same time cannot write it back;
  // no file is success. The muse tool's own credential is left alone.
  static base::Result<void> cleanup();

  const AnthropicProvider& inner() const { return *inner_; }
  const muse_code_def::MuseCodeAuth& auth() const { return *auth_; }

  std::string get_name() const override { return inner_->get_name(); }
  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig& model_config, std::string_view system,
      const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
      const base::CancellationToken& token) const override;
  provider_types::ProviderResult<std::vector<std::string>> fetch_supported_models(
      const base::CancellationToken& token) const override;
  provider_types::ProviderResult<void> configure_oauth(const base::CancellationToken& token) const override;

 private:
  std::unique_ptr<AnthropicProvider> inner_;
  std::shared_ptr<const muse_code_def::MuseCodeAuth> auth_;
};

struct MuseCodeProviderDef {
  static provider_types::ProviderMetadata metadata();
  // Reads the three settings; nothing is sent and no credential is looked at.
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig> tls);
};

// What the model inventory needs of this kind.
inventory_identity::InventoryRegistration muse_code_inventory();

}  // namespace nuvex::providers
