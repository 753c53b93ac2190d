#pragma once

// The rule for an address that a sign-in takes from a server (an endpoint
// the code, a secret or a token goes to; a page the user is sent to): it is
// used only when it is https, or http on this machine's loopback interface.
// Any other scheme (file:, ftp:, a desktop file, a custom handler) opens or
// reads more than a web page, and plain http to another host hands the code
// or the token to whoever is on the path.

#include <string_view>

#include "base/error.hpp"
#include "net/url.hpp"

namespace nuvex::net {

// Whether `url` is https with a host, or http on a loopback host (see
// is_loopback_host). Scheme and host in any case.
bool is_sign_in_address(const Url& url);
// The same for a text, which is refused besides when it holds a control
// character or a backslash before its path: a browser would open another
// address than the one checked and shown (it reads "\" as "/", so
// "http://evil.test\@127.0.0.1/" is evil.test to it).
bool is_sign_in_address(std::string_view url);

// Fails when `url` is not a sign-in address, naming it:
// `<what> "<url>" must use HTTPS unless it targets loopback`, the address
// quoted with its control characters escaped.
base::Result<void> check_sign_in_address(std::string_view url, std::string_view what);

}  // namespace nuvex::net
