#pragma once

// Which addresses an image download may connect to. Addresses that reach this
// machine or its link (cloud metadata services answer on 169.254.169.254)
// are refused, so a model cannot make the agent fetch from them.

#include <functional>
#include <optional>
#include <string>

namespace nuvex::tools::developer {

// Whether a download may connect to an address (numeric, IPv6 without
// brackets): nothing to admit it, else the refusal's text.
using AddressRule = std::function<std::optional<std::string>(const std::string& address)>;

// Nothing for a public address; for a loopback (127.0.0.0/8, ::1),
// link-local (169.254.0.0/16, fe80::/10) or unspecified (0.0.0.0, ::)
// address, IPv4-mapped IPv6 forms included, and for text that is no numeric
// address: "refusing to connect to <address> (loopback, link-local and
// unspecified addresses are not fetched)".
std::optional<std::string> refuse_local_address(const std::string& address);

}  // namespace nuvex::tools::developer
