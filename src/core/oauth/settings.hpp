#pragma once

// The environment settings of a browser sign-in to an MCP server, read each
// time they are needed (a test or the probe command may change them between
// two sign-ins). A value that is not valid UTF-8 counts as unset.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace nuvex::oauth {

// NUVEX_OAUTH_CALLBACK_PORT as an unsigned 16-bit number (a leading "+"
// accepted, nothing trimmed); 0, which lets the system choose, when it is
// unset, empty, out of range or anything else.
std::uint16_t oauth_callback_port();

// NUVEX_OAUTH_CALLBACK_TIMEOUT_SECONDS, trimmed, in whole seconds; 300
// seconds when it is unset, unparsable or 0. A value past what the type
// holds comes back as seconds::max(); `base::deadline_after` turns such a
// wait into one without a deadline instead of one that wrapped.
std::chrono::seconds oauth_callback_timeout();

// NUVEX_OAUTH_AUTOMATIC_CALLBACK is present (any value, an empty one too):
// the sign-in fetches the authorization URL itself instead of opening a
// browser.
bool oauth_automatic_callback();

}  // namespace nuvex::oauth
