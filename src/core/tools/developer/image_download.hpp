#pragma once

// Downloads for `read_image`: one client per download with a 30-second budget
// for the whole exchange, at most five redirects, every connection judged by
// the address rule, and the body held to a size limit before (declared
// length) and while it is read.

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "core/tools/developer/download_policy.hpp"
#include "net/http_client.hpp"

namespace nuvex::tools::developer {

// "nuvex/<version> (+<source address>)".
std::string image_user_agent();

// The body of `url`. Errors: "failed to create HTTP client: ...",
// "failed to download image: ..." (transport, refused address, redirects,
// time-out, 4xx/5xx status), "failed to read image response: ..." and the
// too-large message.
base::Result<std::string> load_url_bytes(const std::string& url, const AddressRule& rule);

// Reads `response`'s body under `limit`: a declared Content-Length above it
// fails before any of the body is read, a running total above it as soon as
// it passes.
base::Result<std::string> collect_response_bytes(net::StreamingResponse& response, std::uint64_t limit);

}  // namespace nuvex::tools::developer
