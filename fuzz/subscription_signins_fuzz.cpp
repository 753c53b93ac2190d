// The readers of the subscription sign-ins and their providers: the Kimi
// Code, Muse Code and Gemini token files (a record that reads writes back
// to the same record), Google's token answers (any lifetime gives an expiry
// the clock holds), the tier a Code Assist answer asks for, the delay a
// refusal's text names, the unwrapping of Code Assist stream lines and the
// Kimi model list (sorted).
//
// The muse tool's auth file gives a credential only with a token or a key.
//
// Input: one byte choosing the reader (bits 0-2; bit 3 with 1 picks the muse
// auth file), then the body.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "providers/gemini_oauth.hpp"
#include "providers/gemini_oauth_auth.hpp"
#include "providers/kimi_code.hpp"
#include "providers/kimi_code_auth.hpp"
#include "providers/muse_code_auth.hpp"
#include "providers/signin/browser_login.hpp"

namespace {

using namespace nuvex;
using namespace nuvex::providers;

template <class Read, class Write>
void round_trip(const std::string& body, Read read, Write write) {
  auto record = read(body);
  if (!record) return;
  const std::string written = write(*record);
  auto again = read(written);
  NUVEX_FUZZ_CHECK(again.has_value(), written);
  NUVEX_FUZZ_CHECK(*again == *record, written);
  NUVEX_FUZZ_CHECK(write(*again) == written, written);
}

void token_answer(const std::string& body) {
  auto read = signin::read_token_answer(body, true);
  if (!read) return;
  const auto now = std::chrono::system_clock::now();
  const auto expiry = gemini_oauth::expiry_after(read->expires_in, now);
  NUVEX_FUZZ_CHECK(expiry >= now && expiry <= now + gemini_oauth::kLongestLifetime, body);
}

void tier(const std::string& body) {
  auto parsed = base::parse_json(body);
  if (!parsed) return;
  const std::string chosen = gemini_oauth::onboarding_tier(*parsed);
  NUVEX_FUZZ_CHECK(chosen == gemini_oauth::onboarding_tier(*parsed), body);
}

void retry_delay(const std::string& body) {
  const auto delay = gemini_oauth::parse_retry_delay(body);
  NUVEX_FUZZ_CHECK(delay == gemini_oauth::parse_retry_delay(body), body);
  if (delay) NUVEX_FUZZ_CHECK(delay->count() >= 0, body);
}

void stream_line(const std::string& body) {
  const std::string line = gemini_oauth::unwrap_response_line(body);
  NUVEX_FUZZ_CHECK(line.starts_with("data: ") == body.starts_with("data: "), body);
  if (!body.starts_with("data: ")) NUVEX_FUZZ_CHECK(line == body, body);
}

void muse_auth_file(const std::string& body) {
  const auto now = std::chrono::system_clock::now();
  auto token = muse_code_def::read_muse_auth_file(body, now);
  if (!token) return;
  NUVEX_FUZZ_CHECK(!token->access_token.empty() || !token->api_key.empty(), body);
  NUVEX_FUZZ_CHECK(token->refresh_token.empty(), body);
}

void kimi_models(const std::string& body) {
  auto ids = kimicode::model_ids(body);
  if (!ids) {
    NUVEX_FUZZ_CHECK(ids.error().text().starts_with("/v1/models body is not valid JSON: "), ids.error().text());
    return;
  }
  NUVEX_FUZZ_CHECK(std::ranges::is_sorted(*ids), body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 15) == 9) {
    muse_auth_file(body);
    return 0;
  }
  switch (data[0] & 7) {
    case 0: round_trip(body, kimicode::from_file_text, kimicode::to_file_text); break;
    case 1: round_trip(body, muse_code_def::from_file_text, muse_code_def::to_file_text); break;
    case 2: round_trip(body, gemini_oauth::from_file_text, gemini_oauth::to_file_text); break;
    case 3: token_answer(body); break;
    case 4: tier(body); break;
    case 5: retry_delay(body); break;
    case 6: stream_line(body); break;
    case 7: kimi_models(body); break;
  }
  return 0;
}
