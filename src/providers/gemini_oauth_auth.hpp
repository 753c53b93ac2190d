#pragma once

// The Google sign-in behind the gemini_oauth provider: a browser login with
// PKCE through the loopback callback server, the exchange of its code for
// tokens, the Code Assist project found or created for the account, and the
// token file "gemini_oauth/tokens.json" that keeps the tokens and the
// project together, renewed shortly before the access token runs out.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "provider_types/provider_error.hpp"
#include "providers/oauth_callback/callback_server.hpp"

namespace nuvex::providers::gemini_oauth {

inline constexpr std::chrono::seconds kRefreshMargin{60};
inline constexpr std::chrono::seconds kDefaultLifetime{3600};
// A lifetime the vendor states beyond this is taken as this.
inline constexpr std::chrono::seconds kLongestLifetime{400LL * 24 * 3600};
inline constexpr std::chrono::seconds kTokenRequestTimeout{60};
inline constexpr std::chrono::seconds kCallbackWait{300};

struct TokenData {
  std::string access_token;
  std::string refresh_token;
  std::chrono::system_clock::time_point expires_at;
  bool operator==(const TokenData&) const = default;
};

// What the file holds: the Code Assist project with the tokens.
struct SetupData {
  std::string project_id;
  TokenData token;
  bool operator==(const SetupData&) const = default;
};

std::string to_file_text(const SetupData& setup);
base::Result<SetupData> from_file_text(std::string_view text);

// now + expires_in, clamped to 400 days; a negative one is already expired;
// none: an hour.
std::chrono::system_clock::time_point expiry_after(std::optional<std::int64_t> expires_in,
                                                   std::chrono::system_clock::time_point now);

class TokenCache {
 public:
  TokenCache();  // the config directory's "gemini_oauth/tokens.json"
  std::optional<SetupData> load() const;
  base::Result<void> save(const SetupData& setup) const;
  void clear() const;  // failures ignored
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whether the token file holds a login, expired or not.
bool has_cached_token();

// The vendor's endpoints and this build's client, read at each use.
struct GoogleLoginSettings {
  std::string authorize_url;  // GEMINI_OAUTH_AUTH_HOST + "/o/oauth2/v2/auth"
  std::string token_url;      // GEMINI_OAUTH_TOKEN_HOST + "/token"
  std::string client_id;      // GEMINI_OAUTH_CLIENT_ID; empty refuses the sign-in
  // GEMINI_OAUTH_CLIENT_SECRET (environment, then the secret store); no
  // default is built in.
  std::optional<std::string> client_secret;

  static base::Result<GoogleLoginSettings> from_config();
};

const oauth_callback::CallbackConfig& callback_config();

std::string build_authorize_url(const GoogleLoginSettings& settings, std::string_view redirect_uri,
                                const oauth_callback::PkcePair& pkce, std::string_view state);

// A token endpoint that refused: status and the answer's "error" code.
struct TokenRequestRefused {
  int status = 0;
  std::optional<std::string> error;
};

struct TokenResponse {
  std::string access_token;
  std::optional<std::int64_t> expires_in;
  std::optional<std::string> refresh_token;
};
base::Result<TokenResponse> read_token_response(std::string_view body);

base::Result<TokenResponse> exchange_code_for_tokens(const GoogleLoginSettings& settings, const std::string& code,
                                                     const std::string& redirect_uri, const std::string& verifier,
                                                     const base::CancellationToken& token);
// A refusal carries a TokenRequestRefused.
base::Result<TokenResponse> refresh_access_token(const GoogleLoginSettings& settings,
                                                 const std::string& refresh_token,
                                                 const base::CancellationToken& token);

// The tier "onboardUser" is asked for, from a "loadCodeAssist" answer.
std::string onboarding_tier(const base::Json& load_answer);

struct OnboardingPolicy {
  std::chrono::milliseconds pause{2000};
  int max_polls = 30;
};

// The account's Code Assist project: the one "loadCodeAssist" names, else
// one "onboardUser" makes (polling its operation).
base::Result<std::string> setup_code_assist(const std::string& access_token, const OnboardingPolicy& policy,
                                            const base::CancellationToken& token);
base::Result<base::Json> code_assist_get(const std::string& access_token, std::string_view operation,
                                         const base::CancellationToken& token);

// One browser login and the project set-up; one at a time per process, a
// second fails at once. Nothing is saved here.
base::Result<SetupData> perform_oauth_flow(const OnboardingPolicy& policy, const base::CancellationToken& token);

// The provider's way to a usable token and project.
class GeminiOAuthTokenProvider {
 public:
  explicit GeminiOAuthTokenProvider(OnboardingPolicy policy = {}) : policy_(policy) {}

  // A setup whose token has more than 60 s left, renewed or signed in anew
  // when needed; a browser login only when `may_sign_in`. A renewal the
  // vendor cannot answer (network, 429, 5xx) keeps the file: the old token
  // while it lasts, else the error with its retryable kind.
  base::Result<SetupData> get_valid_setup(bool may_sign_in, const base::CancellationToken& token) const;

 private:
  base::Result<SetupData> sign_in(bool may_sign_in, const base::CancellationToken& token) const;

  OnboardingPolicy policy_;
  TokenCache cache_;
};

}  // namespace nuvex::providers::gemini_oauth
