#pragma once

// Opening a URL in the user's web browser.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace nuvex::platform {

// The commands tried, in order, to open `url`. $BROWSER, when it names
// anything, is a colon-separated list of commands, each split at blanks (no
// shell quoting); "%s" in an argument stands for the URL, and a command
// without it gets the URL as its last argument. Otherwise "xdg-open".
std::vector<std::vector<std::string>> browser_commands(std::string_view url);

// Starts the first of `browser_commands` that can be run, as a detached child
// (own session, standard streams on /dev/null, never through a shell), and
// returns once it has started, without waiting for it to end. Fails when
// none could be started, and, before anything is started, when `url` is not
// an `is_web_url` address.
base::Result<void> open_browser(std::string_view url);

// Whether `url` is an http or https address (scheme in any case) with a
// host: the only kind that may be handed to a browser, as other schemes
// (file:, javascript:, a custom handler) open more than a page. An address a
// sign-in takes from a server must pass the stricter net::is_sign_in_address
// too (https, or http only on loopback).
bool is_web_url(std::string_view url);

using BrowserOpener = std::function<base::Result<void>(std::string_view url)>;

// Replaces what `open_browser` does for the whole process, so that tests can
// follow URLs themselves; an empty function brings the real opener back.
void set_browser_opener(BrowserOpener opener);

}  // namespace nuvex::platform
