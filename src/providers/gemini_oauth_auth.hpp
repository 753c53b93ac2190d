#pragma once

// The Google sign-in behind the gemini_oauth provider: a row of the browser
// sign-in (redirect to a loopback port the system picks), the Code Assist
// project found or created for the account, and the token file
// "gemini_oauth/tokens.json" that keeps the tokens and the project together,
// renewed shortly before the access token runs out.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "providers/code_assist.hpp"
#include "providers/signin/token_file.hpp"

namespace nuvex::providers::gemini_oauth {

inline constexpr std::chrono::seconds kRefreshMargin{60};
inline constexpr std::chrono::seconds kDefaultLifetime{3600};
// A lifetime the vendor states beyond this is taken as this.
inline constexpr std::chrono::seconds kLongestLifetime{400LL * 24 * 3600};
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
base::Json to_json(const TokenData& token);
base::Result<TokenData> from_json(base::Json& v, base::Tag<TokenData>);
base::Json to_json(const SetupData& setup);
base::Result<SetupData> from_json(base::Json& v, base::Tag<SetupData>);

std::string to_file_text(const SetupData& setup);
base::Result<SetupData> from_file_text(std::string_view text);

// now + expires_in, clamped to 400 days; a negative one is already expired;
// none: an hour.
std::chrono::system_clock::time_point expiry_after(std::optional<std::int64_t> expires_in,
                                                   std::chrono::system_clock::time_point now);

class TokenCache : public signin::TokenFile<SetupData> {
 public:
  TokenCache();  // the config directory's "gemini_oauth/tokens.json"
};

// Whether the token file holds a login, expired or not.
bool has_cached_token();

// The project onboarding, in the Code Assist API's file.
using code_assist::OnboardingPolicy;
using code_assist::onboarding_tier;
using code_assist::setup_code_assist;

// One browser login and the project set-up; one at a time per process, a
// second fails at once. Nothing is saved here.
base::Result<SetupData> perform_oauth_flow(const OnboardingPolicy& policy, const base::CancellationToken& token);

// The provider's way to a usable token and project.
class GeminiOAuthTokenProvider {
 public:
  explicit GeminiOAuthTokenProvider(OnboardingPolicy policy = {}) : policy_(policy) {}

  // A setup whose token has more than 60 s left, renewed or signed in anew
  // when needed; a browser login only when `may_sign_in`. A refused renewal
  // (invalid_grant, 401, 403) signs out; one the vendor cannot answer
  // (network, 429, 5xx) keeps the file: the old token while it lasts, else
  // the error with its retryable kind.
  base::Result<SetupData> get_valid_setup(bool may_sign_in, const base::CancellationToken& token) const;

 private:
  base::Result<SetupData> sign_in(bool may_sign_in, const base::CancellationToken& token) const;

  OnboardingPolicy policy_;
  TokenCache cache_;
};

}  // namespace nuvex::providers::gemini_oauth
