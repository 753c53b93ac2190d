// The readers of what the subscription logins get from outside: token
// answers, device-code answers, refused refreshes, JSON Web Key Sets and
// the claims of signed tokens, and the token files a login left behind.
// Whatever the input, each reads the same twice; a token answer has both
// tokens and a lifetime inside its bounds; a device code's lifetime and poll
// interval stay within theirs; a refused refresh deletes the login only for
// invalid_grant; a token checked against a key set carries the payload it
// shows unchecked; a token file that loads saves and loads back equal.
//
// Input: one byte choosing the reader (bits 0-3) and the status (bits 4-6),
// then the body. The key-set reader takes the key set up to the first line
// break and the token after it.

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/file.hpp"
#include "fuzz_check.hpp"
#include "jose/jws.hpp"
#include "providers/chatgpt_codex_auth.hpp"
#include "providers/xai_oauth_auth.hpp"

namespace {

using namespace nuvex;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

constexpr auto kLongestLife = std::chrono::hours(24 * 400);

void chatgpt_token_answer(const std::string& body) {
  const auto answer = providers::chatgpt_codex::read_token_response(body);
  NUVEX_FUZZ_CHECK(answer.has_value() == providers::chatgpt_codex::read_token_response(body).has_value(), body);
}

void xai_token_answer(const std::string& body) {
  const auto answer = providers::xai_oauth::read_token_response(body);
  NUVEX_FUZZ_CHECK(answer.has_value() == providers::xai_oauth::read_token_response(body).has_value(), body);
  if (!answer) return;
  const auto before = Clock::now();
  const auto record = providers::xai_oauth::token_data_from_response(*answer);
  NUVEX_FUZZ_CHECK(record.access_token == answer->access_token && record.refresh_token == answer->refresh_token, body);
  NUVEX_FUZZ_CHECK(record.expires_at >= before - kLongestLife && record.expires_at <= Clock::now() + kLongestLife, body);
}

void xai_device_code(const std::string& body) {
  const auto answer = providers::xai_oauth::read_device_code_response(body);
  NUVEX_FUZZ_CHECK(answer.has_value() == providers::xai_oauth::read_device_code_response(body).has_value(), body);
  if (!answer) return;
  NUVEX_FUZZ_CHECK(answer->expires_in >= 1s && answer->expires_in <= 3600s, body);
  NUVEX_FUZZ_CHECK(answer->interval >= 1s && answer->interval <= 60s, body);
}

void xai_refused_refresh(int status, const std::string& body) {
  const auto error = providers::xai_oauth::token_refresh_error(status, body);
  NUVEX_FUZZ_CHECK(error == providers::xai_oauth::token_refresh_error(status, body), body);
  NUVEX_FUZZ_CHECK(error.text().starts_with("xAI token refresh failed (" + std::to_string(status)), error.debug());
  const auto document = base::Json::parse(body, nullptr, false);
  const bool invalid_grant = document.is_object() && document.contains("error") && document["error"] == "invalid_grant";
  NUVEX_FUZZ_CHECK((error.kind() == provider_types::ProviderError::Kind::Authentication) == invalid_grant, error.debug());
}

void claims(const std::string& body) {
  const auto read = providers::chatgpt_codex::parse_jwt_claims_unverified(body);
  NUVEX_FUZZ_CHECK(read.has_value() == providers::chatgpt_codex::parse_jwt_claims_unverified(body).has_value(), body);
  const auto document = base::Json::parse(body, nullptr, false);
  if (!document.is_discarded()) (void)providers::chatgpt_codex::read_claims(document);
}

void key_set_and_token(const std::string& body) {
  const auto cut = body.find('\n');
  const std::string set_text = body.substr(0, cut);
  const std::string token = cut == std::string::npos ? std::string() : body.substr(cut + 1);
  const auto keys = jose::parse_jwks(set_text);
  NUVEX_FUZZ_CHECK(keys.has_value() == jose::parse_jwks(set_text).has_value(), set_text);
  if (!keys) return;
  const auto now = Clock::now();
  const auto payload = jose::verify_compact(token, *keys, now);
  if (!payload) return;
  NUVEX_FUZZ_CHECK(jose::unverified_payload(token) == *payload, token);
}

// A folder of the process's own for the token files.
const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "nuvex-subscription-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return std::filesystem::path(pattern);
  }();
  return dir;
}

template <class Cache>
void token_file(const std::string& body, const char* name) {
  const Cache cache(scratch() / name);
  if (!base::write_file_in_place(cache.path(), body)) return;
  const auto loaded = cache.load();
  if (!loaded) return;
  NUVEX_FUZZ_CHECK(cache.save(*loaded).has_value(), body);
  NUVEX_FUZZ_CHECK(cache.load() == loaded, body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::array kStatuses = {200, 400, 401, 403, 429, 500, 503, 600};
  const int status = kStatuses[(data[0] >> 4) & 7];
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] & 15) {
    case 0: xai_token_answer(body); break;
    case 1: xai_device_code(body); break;
    case 2: xai_refused_refresh(status, body); break;
    case 3: claims(body); break;
    case 4: key_set_and_token(body); break;
    case 5: token_file<providers::chatgpt_codex::TokenCache>(body, "chatgpt_tokens.json"); break;
    case 6: token_file<providers::xai_oauth::TokenCache>(body, "xai_tokens.json"); break;
    case 7: chatgpt_token_answer(body); break;
    default: break;
  }
  return 0;
}
