#pragma once

// The Code Assist API as the Gemini sign-in and the gemini_oauth provider
// reach it: the address scheme, the one HTTP client every request of the
// two goes through, one JSON method call, one operation read, and the
// account's project found or made (the sign-in's onboarding).

#include <chrono>
#include <string>
#include <string_view>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "net/http_client.hpp"

namespace nuvex::providers::code_assist {

inline constexpr std::string_view kVersion = "v1internal";
inline constexpr std::chrono::seconds kRequestTimeout{600};
inline constexpr std::chrono::seconds kConnectTimeout{30};

// CODE_ASSIST_HOST (environment, then config) without trailing "/"; plain
// http only to loopback, since the access token goes there.
base::Result<std::string> base_url();
// base + "/v1internal:" + method.
base::Result<std::string> method_url(std::string_view method);

// Shared by every caller for the life of the process: read time-out 600 s,
// no overall limit of its own, no TLS settings of the provider store.
const net::HttpClient& http_client();

// "404 Not Found"; a code without a standard phrase: "599 <unknown status code>".
std::string status_text(int status);

// POST of `body` with the bearer token, at most 600 s; a status outside
// 2xx fails with "Code Assist <method> failed (<status>): <body>".
base::Result<base::Json> code_assist_request(const std::string& access_token, std::string_view method,
                                             const base::Json& body, const base::CancellationToken& token = {});

// GET of `operation` (a long-running operation's name) with the bearer
// token; a status outside 2xx fails with "Code Assist GET <operation> failed
// (<status>): <body>".
base::Result<base::Json> code_assist_get(const std::string& access_token, std::string_view operation,
                                         const base::CancellationToken& token = {});

// The tier "onboardUser" is asked for, from a "loadCodeAssist" answer.
std::string onboarding_tier(const base::Json& load_answer);

struct OnboardingPolicy {
  std::chrono::milliseconds pause{2000};
  int max_polls = 30;
};

// The account's Code Assist project: the one "loadCodeAssist" names, else
// one "onboardUser" makes (polling its operation). An answer with a value of
// the wrong type is unreadable.
base::Result<std::string> setup_code_assist(const std::string& access_token, const OnboardingPolicy& policy,
                                            const base::CancellationToken& token);

}  // namespace nuvex::providers::code_assist
