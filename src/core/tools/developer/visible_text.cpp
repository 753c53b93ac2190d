#include "core/tools/developer/visible_text.hpp"

#include <utility>

namespace nuvex::tools::developer {

mcp::Content visible_text(std::string text) {
  return mcp::TextContent{
      .text = std::move(text),
      .meta = std::nullopt,
      .annotations = mcp::Annotations{.audience = std::nullopt, .priority = 0.0, .last_modified = std::nullopt}};
}

mcp::CallToolResult visible_result(std::string text, bool is_error) {
  mcp::CallToolResult result;
  result.content.push_back(visible_text(std::move(text)));
  result.is_error = is_error;
  return result;
}

}  // namespace nuvex::tools::developer
