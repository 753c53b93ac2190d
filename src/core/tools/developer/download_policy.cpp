#include "core/tools/developer/download_policy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace nuvex::tools::developer {

namespace {

// Octets of an IPv4 address in network order.
bool local_v4(const std::array<std::uint8_t, 4>& a) {
  const bool loopback = a[0] == 127;
  const bool link_local = a[0] == 169 && a[1] == 254;
  const bool unspecified = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
  return loopback || link_local || unspecified;
}

bool local_address(const std::string& address) {
  std::array<std::uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, address.c_str(), v4.data()) == 1) return local_v4(v4);
  std::array<std::uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, address.c_str(), v6.data()) != 1) return true;  // cannot be judged
  const auto zeros = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      if (v6[i] != 0) return false;
    return true;
  };
  if (zeros(0, 15) && (v6[15] == 0 || v6[15] == 1)) return true;  // :: and ::1
  if (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80) return true;       // fe80::/10
  if (zeros(0, 10) && v6[10] == 0xff && v6[11] == 0xff) {         // ::ffff:a.b.c.d
    std::memcpy(v4.data(), v6.data() + 12, 4);
    return local_v4(v4);
  }
  return false;
}

}  // namespace

std::optional<std::string> refuse_local_address(const std::string& address) {
  if (!local_address(address)) return std::nullopt;
  return "refusing to connect to " + address + " (loopback, link-local and unspecified addresses are not fetched)";
}

}  // namespace nuvex::tools::developer
