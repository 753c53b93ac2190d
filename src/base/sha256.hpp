#pragma once

// SHA-256 of a byte string, by the libcrypto linked into the program.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace nuvex::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

// The digest as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace nuvex::base
