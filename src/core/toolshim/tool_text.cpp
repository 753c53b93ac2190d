#include "core/toolshim/tool_text.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <optional>

#include "base/utf8.hpp"

namespace nuvex::toolshim {

namespace {

using conversation::Message;
using conversation::MessageContentBlock;

bool is_printable(char32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: return false;
    default: return true;
  }
}

// The description as the prompt has always shown it: `None`, or `Some("...")`
// with the text escaped.
std::string debug_form(const std::optional<std::string>& description) {
  if (!description) return "None";
  std::string out = "Some(\"";
  const std::string_view text = *description;
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = base::decode_code_point(text, i);
    const std::string_view raw = text.substr(i, decoded.size);
    i += decoded.size;
    switch (decoded.value) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (decoded.valid && is_printable(decoded.value)) {
          out += raw;
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(decoded.value));
        }
    }
  }
  out += "\")";
  return out;
}

std::string tool_request_text(const mcp::CallToolRequestParams& call) {
  const std::string arguments = call.arguments ? base::to_pretty(*call.arguments) : "null";
  return fmt::format("Using tool: {0}\n{{\n  \"name\": \"{0}\",\n  \"arguments\": {1}\n}}", call.name, arguments);
}

std::string tool_result_text(const mcp::CallToolResult& result) {
  std::string out = "Tool result:\n";
  bool first = true;
  for (const auto& item : result.content) {
    const auto* text = std::get_if<mcp::TextContent>(&item);
    if (!text) continue;
    if (!first) out += '\n';
    out += text->text;
    first = false;
  }
  return out;
}

// The block as text, or none when it is no tool block.
std::optional<std::string> as_text(const MessageContentBlock& block) {
  if (const auto* request = block.as<conversation::ToolRequest>()) {
    if (!request->tool_call) return "Tool request failed";
    return tool_request_text(*request->tool_call);
  }
  if (const auto* response = block.as<conversation::ToolResponse>()) {
    if (!response->tool_result) return "Tool error: " + response->tool_result.error().display();
    return tool_result_text(*response->tool_result);
  }
  return std::nullopt;
}

}  // namespace

std::string format_tool_info(std::span<const mcp::Tool> tools) {
  std::string out;
  for (const auto& tool : tools) {
    const auto schema = base::to_compact_strict(tool.input_schema);
    out += fmt::format("Tool Name: {}\nSchema: {}\nDescription: {}\n\n", tool.name, schema.value_or(""),
                       debug_form(tool.description));
  }
  return out;
}

std::vector<Message> convert_tool_messages_to_text(std::span<const Message> messages) {
  std::vector<Message> out;
  out.reserve(messages.size());
  for (const auto& message : messages) {
    std::vector<MessageContentBlock> content;
    content.reserve(message.content.size());
    bool converted = false;
    for (const auto& block : message.content) {
      if (auto text = as_text(block)) {
        content.push_back(MessageContentBlock::text(std::move(*text)));
        converted = true;
      } else {
        content.push_back(block);
      }
    }
    if (!converted) {
      out.push_back(message);
      continue;
    }
    Message rewritten;
    rewritten.role = message.role;
    rewritten.created = message.created;
    rewritten.content = std::move(content);
    out.push_back(std::move(rewritten));
  }
  return out;
}

}  // namespace nuvex::toolshim
