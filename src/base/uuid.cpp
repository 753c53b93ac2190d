#include "base/uuid.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/time.hpp"

namespace nuvex::base {

namespace {

void fill_random(std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Only a kernel without getrandom(2) gets here; handing out
      // predictable identifiers would be worse than stopping.
      std::perror("getrandom");
      std::abort();
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::string hyphenated(const std::array<std::uint8_t, 16>& b) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

// The millisecond and sequence of the last version-7 id this process made.
struct V7Clock {
  std::mutex mu;
  std::uint64_t millis = 0;
  std::uint16_t sequence = 0;
};

}  // namespace

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  fill_random(b.data(), b.size());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return hyphenated(b);
}

std::string uuid_v7() {
  std::array<std::uint8_t, 16> b{};
  fill_random(b.data(), b.size());
  static V7Clock clock;
  std::uint64_t millis = 0;
  std::uint16_t sequence = 0;
  {
    std::lock_guard lock(clock.mu);
    const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(unix_now_millis(), 0));
    if (now > clock.millis) {
      clock.millis = now;
      // A fresh millisecond starts low in the sequence, leaving room to count.
      clock.sequence = static_cast<std::uint16_t>(((b[6] << 8) | b[7]) & 0x7FF);
    } else if (++clock.sequence > 0xFFF) {
      // Out of sequence numbers: borrow the next millisecond.
      ++clock.millis;
      clock.sequence = 0;
    }
    millis = clock.millis & 0xFFFFFFFFFFFFULL;
    sequence = clock.sequence;
  }
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(millis >> (8 * (5 - i)));
  b[6] = static_cast<std::uint8_t>(0x70 | (sequence >> 8));  // version 7
  b[7] = static_cast<std::uint8_t>(sequence & 0xFF);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return hyphenated(b);
}

}  // namespace nuvex::base
