#include "net/loopback_host.hpp"

#include "base/ascii.hpp"

namespace nuvex::net {

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (base::equal_ignoring_ascii_case(host, "localhost") || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    const auto dot = host.find('.', start);
    const auto part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

}  // namespace nuvex::net
