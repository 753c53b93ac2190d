#pragma once

// The ChatGPT sign-in behind the ChatGPT Codex provider: a row of the browser
// sign-in (redirect to localhost:1455), the token file
// "chatgpt_codex/tokens.json", renewal with the refresh grant, and the
// ChatGPT account id read out of the vendor's tokens, checked against the
// vendor's published signing keys whenever they can be fetched.
//
// The authorization server is the setting CHATGPT_CODEX_AUTH_HOST and the
// public client id CHATGPT_CODEX_CLIENT_ID (default: the build's value).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "jose/jws.hpp"
#include "provider_types/provider_error.hpp"
#include "providers/oauth_callback/callback_server.hpp"
#include "providers/signin/token_file.hpp"

namespace nuvex::providers::chatgpt_codex {

inline constexpr std::uint16_t CHATGPT_OAUTH_PORT = 1455;
inline constexpr const char* CHATGPT_AUTH_CLAIM = "https://api.openai.com/auth";
inline constexpr const char* kDefaultIssuer = "https://auth.openai.com";
inline constexpr const char* kDisplayName = "ChatGPT Codex";
inline constexpr const char* kTokenFile = "chatgpt_codex/tokens.json";

struct TokenData {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> id_token{};
  std::chrono::system_clock::time_point expires_at{};
  std::optional<std::string> account_id{};
  bool operator==(const TokenData&) const = default;
};
base::Json to_json(const TokenData& record);
base::Result<TokenData> from_json(base::Json& v, base::Tag<TokenData>);

class TokenCache : public signin::TokenFile<TokenData> {
 public:
  using TokenFile::TokenFile;
  // "chatgpt_codex/tokens.json" of the config directory, its folder made.
  static TokenCache create() { return TokenCache(prepared_token_file(kTokenFile)); }
  bool has_token() const { return load().has_value(); }
};

// CHATGPT_CODEX_AUTH_HOST without a trailing "/", https unless loopback.
base::Result<std::string> issuer();
// CHATGPT_CODEX_CLIENT_ID or the build's; empty refuses the sign-in.
base::Result<std::string> client_id();

// "http://localhost:1455/auth/callback".
std::string redirect_uri();
std::string build_authorize_url(const std::string& issuer, const std::string& client_id,
                                const std::string& redirect_uri, const oauth_callback::PkcePair& pkce,
                                const std::string& state);

// The vendor's key set, fetched once per process (discovery, then its
// jwks_uri) and kept; `refetch` replaces the kept one.
base::Result<jose::JwkSet> get_jwks(bool refetch = false, const base::CancellationToken& token = {});

// From the claims of the id token, else of the access token: the top-level
// account id, the one in the auth claim, the first organization's id. Each
// token is checked against the key set (fetched again once when it lacks
// the token's key); an expired or unreadable one has no claims; only when
// the key set cannot be fetched are the claims read unchecked (with a
// warning). A failed check is "ChatGPT token failed signature verification:
// <reason>".
base::Result<std::optional<std::string>> extract_account_id(const TokenData& record,
                                                            const base::CancellationToken& cancel = {});

struct LoginTimeouts {
  std::chrono::milliseconds callback = std::chrono::seconds(300);
};

// The browser login up to the record, which it does not save. Only one runs
// per process; a second is refused at once.
base::Result<TokenData> perform_oauth_flow(const LoginTimeouts& timeouts = {},
                                           const base::CancellationToken& token = {});

// "ChatGPT Codex is not signed in. Run `nuvex configure` to sign in, then
// try again."
provider_types::ProviderError not_signed_in();

// A record whose access token has more than 60 s left: the stored one, a
// renewed one (saved), or a new login's (saved) inside an interactive turn
// (interactive_login.hpp). A refused renewal (invalid_grant, 401, 403)
// deletes the file; a renewal that may pass later keeps it and gives the old
// record while it has not expired, else a retryable error.
provider_types::ProviderResult<TokenData> get_valid_token(const TokenCache& cache, const LoginTimeouts& timeouts = {},
                                                          const base::CancellationToken& token = {});

}  // namespace nuvex::providers::chatgpt_codex
