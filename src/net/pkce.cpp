#include "net/pkce.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "base/base64.hpp"
#include "base/sha256.hpp"

namespace nuvex::net {

namespace {

void fill_random(unsigned char* data, std::size_t size) {
  // Only a broken random source fails here, and no value is better than a
  // guessable one.
  if (RAND_bytes(data, static_cast<int>(size)) != 1) std::abort();
}

}  // namespace

std::string pkce_code_verifier(std::size_t length) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Bytes at or above the largest multiple of 62 are dropped so that every
  // character is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  std::string out;
  out.reserve(length);
  std::array<unsigned char, 256> bytes{};
  while (out.size() < length) {
    fill_random(bytes.data(), bytes.size());
    for (unsigned char b : bytes) {
      if (b >= kLimit) continue;
      out += kAlphabet[b % kAlphabet.size()];
      if (out.size() == length) break;
    }
  }
  return out;
}

std::string pkce_code_challenge(std::string_view code_verifier) {
  const base::Sha256Digest digest = base::sha256(code_verifier);
  return base::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                             base::Base64Variant::url_safe_no_pad);
}

std::string random_url_token(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (!raw.empty()) fill_random(raw.data(), raw.size());
  return base::base64_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()),
                             base::Base64Variant::url_safe_no_pad);
}

}  // namespace nuvex::net
