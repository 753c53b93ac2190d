#pragma once

// The pages the browser sees at the end of a sign-in to an MCP server: a
// small centred card naming the extension, without outside resources (the
// page is served from loopback and must show even offline). Both templates
// are compiled into the program.

#include <span>
#include <string>
#include <string_view>

namespace nuvex::oauth {

struct CallbackPageFile {
  std::string_view name;
  std::string_view text;
};

// The embedded template files, in ascending byte order of their names.
std::span<const CallbackPageFile> callback_page_files();

// "<name> OAuth Success" with the heading "Authorization Success"; the name
// HTML-escaped, so any name renders.
std::string render_oauth_callback(std::string_view name);
// "<name> OAuth Failed" with the heading "Authorization Failed", for a
// callback that is refused or a sign-in that did not complete.
std::string render_oauth_callback_failure(std::string_view name);

}  // namespace nuvex::oauth
