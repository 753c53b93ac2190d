#pragma once

// The rule for a host setting that receives a credential: plain HTTP would
// carry the key in clear, so it is accepted only for this machine.

#include <string_view>

#include "base/error.hpp"

namespace nuvex::providers {

// Fails with "<setting> must use HTTPS unless it targets loopback" when `url`
// is a plain-http URL whose host is not a loopback one. Any other text
// passes: a URL that does not parse fails at its first request instead.
base::Result<void> require_https_unless_loopback(std::string_view url, std::string_view setting);

}  // namespace nuvex::providers
