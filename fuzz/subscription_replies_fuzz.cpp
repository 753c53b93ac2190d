// The readers of what the subscription logins get from outside: token
// answers, device-code answers, JSON Web Key Sets and the claims of signed
// tokens, and the token files a login left behind. Whatever the input, each
// reads the same twice; a token answer that must have a refresh token has
// it, and its lifetime stays inside its bounds; a device code's lifetime and
// poll interval stay within theirs; a token checked against a key set
// carries the payload it shows unchecked; a token file that loads saves and
// loads back equal.
//
// Input: one byte choosing the reader (bits 0-3), then the body. The
// key-set reader takes the key set up to the first line break and the token
// after it.

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/file.hpp"
#include "fuzz_check.hpp"
#include "jose/jws.hpp"
#include "net/sign_in_address.hpp"
#include "providers/chatgpt_codex_auth.hpp"
#include "providers/signin/browser_login.hpp"
#include "providers/xai_oauth_auth.hpp"

namespace {

using namespace nuvex;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

constexpr auto kLongestLife = std::chrono::hours(24 * 400);

// Token answers as the browser logins read them, with and without a
// refresh token required.
void token_answer(const std::string& body, bool needs_refresh_token) {
  const auto answer = providers::signin::read_token_answer(body, needs_refresh_token);
  NUVEX_FUZZ_CHECK(answer.has_value() == providers::signin::read_token_answer(body, needs_refresh_token).has_value(),
                   body);
  if (!answer) return;
  NUVEX_FUZZ_CHECK(!needs_refresh_token || answer->refresh_token.has_value(), body);
}

void xai_token_answer(const std::string& body) {
  token_answer(body, true);
  auto answer = providers::signin::read_token_answer(body, true);
  if (!answer) return;
  const auto before = Clock::now();
  const auto record = providers::xai_oauth::token_data_from_response(
      {answer->access_token, answer->refresh_token.value_or(""), answer->expires_in, answer->id_token});
  NUVEX_FUZZ_CHECK(record.access_token == answer->access_token && record.refresh_token == answer->refresh_token, body);
  NUVEX_FUZZ_CHECK(record.expires_at >= before - kLongestLife && record.expires_at <= Clock::now() + kLongestLife, body);
}

void xai_device_code(const std::string& body) {
  const auto answer = providers::xai_oauth::read_device_code_response(body);
  NUVEX_FUZZ_CHECK(answer.has_value() == providers::xai_oauth::read_device_code_response(body).has_value(), body);
  if (!answer) return;
  NUVEX_FUZZ_CHECK(answer->expires_in >= 1s && answer->expires_in <= 3600s, body);
  NUVEX_FUZZ_CHECK(net::is_sign_in_address(answer->verification_uri), body);
  NUVEX_FUZZ_CHECK(!answer->verification_uri_complete || net::is_sign_in_address(*answer->verification_uri_complete),
                   body);
  NUVEX_FUZZ_CHECK(answer->interval >= 1s && answer->interval <= 60s, body);
}

// The payload of a signed token read without its check, as a login does
// when the issuer's keys cannot be had.
void claims(const std::string& body) {
  NUVEX_FUZZ_CHECK(jose::unverified_payload(body) == jose::unverified_payload(body), body);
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
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] & 15) {
    case 0: xai_token_answer(body); break;
    case 1: xai_device_code(body); break;
    case 2: token_answer(body, false); break;
    case 3: claims(body); break;
    case 4: key_set_and_token(body); break;
    case 5: token_file<providers::chatgpt_codex::TokenCache>(body, "chatgpt_tokens.json"); break;
    case 6: token_file<providers::xai_oauth::TokenCache>(body, "xai_tokens.json"); break;
    default: break;
  }
  return 0;
}
