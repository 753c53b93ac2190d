#pragma once

// The xAI sign-in behind the xAI subscription provider: a row of the browser
// sign-in (redirect to 127.0.0.1:56121) that falls back
// to xAI's device-code login when it fails, the token file
// "xai_oauth/tokens.json", and renewal with the refresh grant shortly before
// the access token runs out. A model call never starts a login: without a
// token file it fails as not configured.
//
// The authorization server is the setting XAI_AUTH_HOST and the public client
// id XAI_CLIENT_ID (default: the build's value).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "provider_types/provider_error.hpp"
#include "providers/api_client.hpp"
#include "providers/oauth_callback/callback_server.hpp"
#include "providers/oauth_device_flow.hpp"
#include "providers/signin/token_file.hpp"

namespace nuvex::providers::xai_oauth {

inline constexpr std::uint16_t XAI_OAUTH_PORT = 56121;
inline constexpr const char* kDefaultAuthHost = "https://auth.x.ai";
inline constexpr const char* kDisplayName = "xAI (SuperGrok Subscription)";
inline constexpr const char* kTokenFile = "xai_oauth/tokens.json";
inline constexpr const char* XAI_SCOPES = "openid profile email offline_access grok-cli:access api:access";

using TokenData = signin::OAuthGrant;

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::int64_t> expires_in{};
  std::optional<std::string> id_token{};
};

// 300 s and 5 s when absent or 0; bounded so the deadline stays on the clock.
using DeviceCodeResponse = oauth_device_flow::DeviceCodeResponse;
base::Result<DeviceCodeResponse> read_device_code_response(std::string_view body);

class TokenCache : public signin::TokenFile<TokenData> {
 public:
  using TokenFile::TokenFile;
  // "xai_oauth/tokens.json" of the config directory, its folder made.
  static TokenCache create() { return TokenCache(prepared_token_file(kTokenFile)); }
};

// XAI_AUTH_HOST without a trailing "/", https unless loopback.
base::Result<std::string> auth_host();
// XAI_CLIENT_ID or the build's; empty refuses the sign-in.
base::Result<std::string> client_id();

// "http://127.0.0.1:56121/callback".
std::string redirect_uri();
std::string build_authorize_url(const std::string& host, const std::string& client_id,
                                const oauth_callback::PkcePair& pkce, const std::string& state,
                                const std::string& nonce);

// Expires `expires_in` seconds from now (3600 when absent, at most 400 days;
// a negative one is already expired).
TokenData token_data_from_response(TokenResponse answer);

struct LoginTimeouts {
  std::chrono::milliseconds callback = std::chrono::seconds(300);
  // The longest silence of the host in each device-code request.
  std::chrono::seconds device_read = oauth_device_flow::kReadTimeout;
};

// The browser attempt up to the record, which it does not save. One runs per
// process at a time; another is refused at once.
base::Result<TokenData> perform_loopback_oauth_flow(const LoginTimeouts& timeouts = {},
                                                    const base::CancellationToken& token = {});
// The device-code attempt: the code goes to the announcer in scope (an ACP
// client), else to the log and standard error, cleaned of terminal controls.
base::Result<TokenData> perform_device_code_flow(const LoginTimeouts& timeouts = {},
                                                 const base::CancellationToken& token = {});

// The whole sign-in: the browser, then on any failure the device code. The
// stored login stays in place until the new one is saved, so a sign-in that
// fails or is killed signs nobody out. Errors are "xAI OAuth flow failed: "
// and the cause.
provider_types::ProviderResult<void> configure_oauth(const TokenCache& cache, const LoginTimeouts& timeouts = {},
                                                     const base::CancellationToken& token = {});

// Hands out a usable access token from the token file, renewing it when it
// has 120 s or less left. Renewals are one at a time for the whole process;
// an invalid_grant refusal deletes the file; any other failure keeps it and
// gives the old token while it has not expired.
class XaiOAuthAuthProvider {
 public:
  explicit XaiOAuthAuthProvider(TokenCache cache) : cache_(std::move(cache)) {}

  const TokenCache& token_cache() const { return cache_; }
  provider_types::ProviderResult<TokenData> get_valid_token(const base::CancellationToken& token = {}) const;
  provider_types::ProviderResult<std::pair<std::string, std::string>> get_auth_header(
      const base::CancellationToken& token = {}) const;

 private:
  TokenCache cache_;
};

// The bearer of every API request, from the shared token source.
class SharedAuthProvider final : public AuthProvider {
 public:
  explicit SharedAuthProvider(std::shared_ptr<const XaiOAuthAuthProvider> auth) : auth_(std::move(auth)) {}
  base::Result<std::pair<std::string, std::string>> get_auth_header(const base::CancellationToken& token) override;

 private:
  std::shared_ptr<const XaiOAuthAuthProvider> auth_;
};

}  // namespace nuvex::providers::xai_oauth
