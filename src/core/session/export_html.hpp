#pragma once

// A session as one self-contained HTML page that any browser opens offline:
// the page's stylesheet, script and Markdown and highlighting libraries are
// inlined, and the session record travels inside it as Base64 JSON, rendered
// by the page's script.

#include <string>

#include "base/error.hpp"
#include "core/session/session.hpp"

namespace nuvex::session {

// Fails only when the record cannot be written as JSON. Touches no file.
base::Result<std::string> export_session_to_html(const Session& session);

}  // namespace nuvex::session
