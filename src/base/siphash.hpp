#pragma once

// SipHash-1-3 (one compression round, three finalisation rounds) with a
// 64-bit result: a keyed hash that stays the same across runs and machines,
// for ids derived from names that must not change when the program does.

#include <cstdint>
#include <string_view>

namespace nuvex::base {

std::uint64_t siphash_1_3(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

}  // namespace nuvex::base
