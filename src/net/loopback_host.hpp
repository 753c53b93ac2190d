#pragma once

#include <string_view>

namespace nuvex::net {

// Whether a URL's host names this machine's loopback interface: "localhost"
// (any case), "::1" (with or without brackets) or an IPv4 literal in
// 127.0.0.0/8. A name such as "127.example.com" is not one.
bool is_loopback_host(std::string_view host);

}  // namespace nuvex::net
