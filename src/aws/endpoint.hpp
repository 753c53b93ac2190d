#pragma once

// Addresses of AWS services, each open to a setting. A setting may name an
// https address anywhere, or plain http only on this machine's loopback
// interface: credentials and signed requests never cross the network in the
// clear.

#include <string>
#include <string_view>

#include "aws/environment.hpp"
#include "base/error.hpp"

namespace nuvex::aws {

// The host of an absolute http(s) URL, without port or brackets.
std::string url_host(std::string_view url);

// `url` without a trailing "/", or why it may not be used.
base::Result<std::string> checked_endpoint(std::string_view url, std::string_view setting);

// The first set of `service_setting` and "AWS_ENDPOINT_URL", checked; else
// `default_template` with "{region}" replaced.
base::Result<std::string> service_endpoint(const Environment& env, std::string_view service_setting,
                                           std::string_view default_template, std::string_view region);

}  // namespace nuvex::aws
