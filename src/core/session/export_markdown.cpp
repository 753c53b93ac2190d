#include "core/session/export_markdown.hpp"

namespace nuvex::session {

std::string export_session_to_markdown(std::vector<conversation::Message>, std::string_view) { return {}; }
std::string message_to_markdown_for_audience(const std::vector<conversation::MessageContentBlock>&,
                                             conversation::Role) {
  return {};
}
std::string tool_request_to_markdown(const conversation::ToolRequest&) { return {}; }
std::string value_to_markdown(const base::Json&, std::size_t) { return {}; }

}  // namespace nuvex::session
