#pragma once

// The Azure token source of the Azure OpenAI and Azure AI Foundry providers:
// an API key, an Entra ID token the user gave, or tokens from the Azure
// command-line tool, kept until 30 seconds before they expire.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/cancellation.hpp"
#include "base/deadline.hpp"
#include "base/error.hpp"
#include "providers/api_client.hpp"

namespace nuvex::providers {

struct AzureCredentials {
  struct ApiKey {
    std::string key;
  };
  struct BearerToken {
    std::string token;
  };
  // Tokens from `az account get-access-token`.
  struct DefaultCredential {};
  std::variant<ApiKey, BearerToken, DefaultCredential> value;

  bool is_api_key() const { return std::holds_alternative<ApiKey>(value); }
};

struct AzureToken {
  std::string token_type;
  std::string token_value;
};

// How the command line is run; tests shorten the bound.
struct AzureCliOptions {
  std::chrono::seconds timeout{30};
};

// The resource tokens are asked for when the caller names none.
inline constexpr std::string_view kCognitiveServicesResource = "https://cognitiveservices.azure.com";

class AzureAuth {
 public:
  // A token wins over a key; with neither, the command line is used for
  // `resource`. An empty text counts as given.
  static AzureAuth create(std::optional<std::string> api_key, std::optional<std::string> bearer_token,
                          std::string resource = std::string(kCognitiveServicesResource), AzureCliOptions cli = {});

  const AzureCredentials& credentials() const { return credentials_; }
  const std::string& resource() const { return resource_; }

  // Errors read "Token exchange failed: " and why. A command-line token is
  // fetched under the write lock, so concurrent first callers share one run.
  base::Result<AzureToken> get_token(const base::CancellationToken& token = {}) const;
  // The next `get_token` runs the command line again.
  void invalidate_token() const;

 private:
  struct Cached {
    AzureToken token;
    base::Clock::time_point expires_at;
  };
  struct Cache {
    mutable std::shared_mutex mutex;
    std::optional<Cached> cached;
  };

  AzureAuth(AzureCredentials credentials, std::string resource, AzureCliOptions cli)
      : credentials_(std::move(credentials)), resource_(std::move(resource)), cli_(cli) {}

  base::Result<AzureToken> default_credential_token(const base::CancellationToken& token) const;
  base::Result<Cached> run_cli(const base::CancellationToken& token) const;

  AzureCredentials credentials_;
  std::string resource_;
  AzureCliOptions cli_;
  std::shared_ptr<Cache> cache_ = std::make_shared<Cache>();
};

// The Azure OpenAI client's header: "api-key" for a key, "Authorization"
// with "Bearer " for any token.
class AzureAuthProvider final : public AuthProvider {
 public:
  explicit AzureAuthProvider(AzureAuth auth) : auth_(std::move(auth)) {}

  base::Result<std::pair<std::string, std::string>> get_auth_header(const base::CancellationToken& token) override;
  // Always "credential refresh not supported".
  base::Result<void> refresh_credentials(const base::CancellationToken& token) override;

 private:
  AzureAuth auth_;
};

namespace azure_auth {

struct TokenResponse {
  std::string access_token;
  std::string token_type;
  std::uint64_t expires_on = 0;
};

// The tool's JSON output: "accessToken", "tokenType" (strings) and
// "expires_on" (Unix seconds) are required, anything else is ignored.
base::Result<TokenResponse> parse_token_response(std::string_view output);

// Seconds the token may be used from `now_unix`: up to 30 seconds before its
// expiry, never less than zero.
std::int64_t usable_lifetime(std::uint64_t expires_on, std::int64_t now_unix);

}  // namespace azure_auth

}  // namespace nuvex::providers
