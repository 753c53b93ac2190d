#include "core/session/export_html.hpp"

namespace nuvex::session {

base::Result<std::string> export_session_to_html(const Session&) { return std::string(); }

}  // namespace nuvex::session
