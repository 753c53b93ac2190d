#pragma once

// The Hugging Face browser sign-in: a row of the browser sign-in (redirect to
// 127.0.0.1:17863), and the token file it leaves for the provider.
//
// Only one sign-in runs per process at a time; a second one is refused at
// once instead of queueing, as both would need the same fixed port. The
// authorize and token endpoints sit on the host of the setting
// HUGGINGFACE_OAUTH_HOST, by default the public Hugging Face web host. The
// client is named by HUGGINGFACE_OAUTH_CLIENT_ID, which has no built-in
// value.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "providers/huggingface.hpp"

namespace nuvex::providers::huggingface_auth {

inline constexpr std::uint16_t kCallbackPort = 17863;

// HUGGINGFACE_OAUTH_CLIENT_ID: the address of the client-ID metadata
// document published for this program's Hugging Face OAuth client (a public
// identifier, no secret). No address is built in, since a made-up one would
// send the user to a sign-in that cannot work; unset, it is "Hugging Face
// sign-in is not set up in this build: set HUGGINGFACE_OAUTH_CLIENT_ID".
base::Result<std::string> client_id();

// HUGGINGFACE_OAUTH_HOST, without a trailing "/", or the public host.
std::string oauth_host();
// "http://127.0.0.1:17863/oauth/huggingface/callback".
std::string redirect_uri();

// The token endpoint's answer; other keys are ignored.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token{};
  std::optional<std::int64_t> expires_in{};
};

// How long the sign-in waits; the defaults are the product's, tests shorten
// them.
struct LoginTimeouts {
  std::chrono::milliseconds callback = std::chrono::seconds(300);
  // So a token endpoint that never answers cannot hold the sign-in (and its
  // lock) for ever.
  std::chrono::milliseconds token_exchange = std::chrono::seconds(60);
};

HuggingFaceTokenData token_data_from_response_with_refresh_fallback(
    const TokenResponse& response, const std::optional<std::string>& fallback_refresh_token);

// One compact JSON object, mode 0600, replaced in one step.
base::Result<void> save_oauth_token_to_path(const std::filesystem::path& path, const HuggingFaceTokenData& record);
base::Result<void> save_oauth_token(const HuggingFaceTokenData& record);

// The secret HF_TOKEN; none when it is not set, any other failure to read
// it an error.
base::Result<std::optional<std::string>> hf_token_secret();

// The access token of the record at `path`: as stored while it has not
// expired (a record without `expires_at` never does); renewed through the
// refresh grant at `token_endpoint` once it has, and the renewed record
// written back; none when there is no readable record or nothing to renew
// it with. A refused renewal is "Hugging Face token refresh failed (...)"
// and leaves the file as it was; without a client id (its error in
// `client_id`) only the renewal fails, with that error.
base::Result<std::optional<std::string>> refreshed_or_usable_oauth_token_from_path(
    const std::filesystem::path& path, const base::Result<std::string>& client_id, const std::string& token_endpoint,
    const base::CancellationToken& token = {});

using TokenSource = std::function<base::Result<std::optional<std::string>>()>;

// The signed-in token first, then the secret. With neither: the secret's
// read error, else the sign-in's error, else "Hugging Face token is not
// configured. Sign in from Settings > Auth or configure HF_TOKEN.".
base::Result<std::string> resolve_token_async_from_sources(const TokenSource& oauth, const TokenSource& secret);

// The whole sign-in up to the token record, which it does not store.
// Blocking; the callback server is stopped and the lock released before it
// returns, also when `token` is cancelled (an error then). A callback
// without the expected state is turned away with 400 and the sign-in keeps
// waiting, so a stray or forged request can neither end it nor slip in a
// code.
base::Result<HuggingFaceTokenData> perform_loopback_oauth_flow(const LoginTimeouts& timeouts = {},
                                                               const base::CancellationToken& token = {});

}  // namespace nuvex::providers::huggingface_auth
