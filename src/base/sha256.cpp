#include "base/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace nuvex::base {

namespace {

// Fetched once: looking the algorithm up by name on every digest costs more
// than hashing a short text.
const EVP_MD* algorithm() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int size = 0;
  // Hashing fails only when libcrypto cannot allocate or has no SHA-256 at
  // all; a wrong digest would be worse than stopping.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, algorithm(), nullptr) != 1 || size != digest.size())
    std::abort();
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const Sha256Digest digest = sha256(bytes);
  std::string out;
  out.reserve(2 * digest.size());
  for (const std::uint8_t byte : digest) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0f]);
  }
  return out;
}

}  // namespace nuvex::base
