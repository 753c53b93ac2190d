#pragma once

// A session as one self-contained HTML page that any browser opens offline:
// the page's stylesheet, script and Markdown and highlighting libraries are
// inlined, and the session record travels inside it as Base64 JSON, rendered
// by the page's script.

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "core/session/session.hpp"

namespace nuvex::session {

// Fails only when the record cannot be written as JSON. Touches no file.
base::Result<std::string> export_session_to_html(const Session& session);

// `page` with each placeholder (first of a pair) replaced by its text, in
// one pass over `page`: a text that holds a placeholder is never filled in
// turn.
std::string fill_page_template(std::string_view page,
                               std::span<const std::pair<std::string_view, std::string_view>> slots);

}  // namespace nuvex::session
