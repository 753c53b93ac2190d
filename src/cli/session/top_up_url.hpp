#pragma once

// Offering to open the page where a user buys more credits, when a reply
// says the credits ran out. The URL comes from the provider's reply, so only
// web pages are opened: any other scheme (file:, javascript:, a custom
// handler) could make the desktop run or read something.

#include <set>
#include <string>
#include <string_view>

#include "provider_types/conversation/message.hpp"

namespace nuvex::cli {

// An https page, or http on a loopback host (any letter case), with a host
// part and no control characters or spaces anywhere: a plain http page
// from elsewhere can be read and changed on its way.
bool is_web_url(std::string_view url);

// Opens a web URL in the default browser; for anything else, or when the
// browser cannot be started, says "Could not open browser automatically.
// Visit the URL above." instead.
void open_top_up_url(std::string_view url);

// In an interactive run on a terminal, asks once per URL per reply ("Open the
// top-up URL in your browser?", default no) and opens it on yes. `offered`
// holds the URLs already asked about in this reply.
void maybe_open_credits_top_up_url(const conversation::Message& message, bool interactive,
                                   std::set<std::string>& offered);

}  // namespace nuvex::cli
