#pragma once

// Gemini through a Google account sign-in: requests go to the Code Assist
// API, addressed to the account's Code Assist project, as the ordinary
// Gemini request in a Code Assist envelope; the streamed reply's events
// carry ordinary Gemini chunks inside "response", unwrapped here. Marked
// deprecated in its description, but fully usable.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/gemini_oauth_auth.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::providers {

namespace gemini_oauth {

// The longest wait a 429 may ask for before the request is retried, the
// hour a Retry-After header may ask for elsewhere; a longer one (a daily
// quota) is returned to the caller at once rather than sat out.
inline constexpr std::chrono::seconds kLongestRetryWait{3600};

// {"model", "project", "request"} in this order.
base::Json wrap_code_assist_request(std::string_view model, std::string_view project, base::Json request);

// The delay a refusal's text names after its first "after " (any case):
// digits with an optional unit, "ms", "s" or "m", seconds when none; a
// fraction is cut off.
std::optional<std::chrono::milliseconds> parse_retry_delay(std::string_view text);

// A "data: " line whose JSON is an object with an object "response" becomes
// "data: " + that object; other JSON is re-serialised; other lines pass.
std::string unwrap_response_line(std::string_view line);

}  // namespace gemini_oauth

class GeminiOAuthProvider final : public provider_types::Provider {
 public:
  explicit GeminiOAuthProvider(std::shared_ptr<const gemini_oauth::GeminiOAuthTokenProvider> tokens)
      : tokens_(std::move(tokens)) {}

  static provider_types::ProviderMetadata metadata();
  // Signs nobody in and touches no network; the extensions and TLS settings
  // play no part.
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig>);
  // Signs out by deleting the token file; never fails, whatever the removal
  // gives.
  static base::Result<void> cleanup();

  std::string get_name() const override { return "gemini_oauth"; }
  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig& model_config, std::string_view system,
      const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
      const base::CancellationToken& token) const override;
  // The known models; no sign-in, no network.
  provider_types::ProviderResult<std::vector<std::string>> fetch_supported_models(
      const base::CancellationToken& token) const override;
  provider_types::ProviderResult<void> configure_oauth(const base::CancellationToken& token) const override;
  // The shared back-off, but a refusal (401, 403, 404 …) ends the request:
  // the same token would only be refused again, and the next request's
  // setup is where a stale token gets renewed.
  provider_types::retry::RetryConfig retry_config() const override { return {.request_failed_is_final = true}; }

 private:
  std::shared_ptr<const gemini_oauth::GeminiOAuthTokenProvider> tokens_;
};

// What the model inventory needs of this kind.
inventory_identity::InventoryRegistration gemini_oauth_inventory();

}  // namespace nuvex::providers
