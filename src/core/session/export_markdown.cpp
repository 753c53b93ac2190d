#include "core/session/export_markdown.hpp"

#include <array>
#include <string_view>
#include <utility>
#include <variant>

#include "base/overloaded.hpp"
#include "base/utf8.hpp"

namespace nuvex::session {

namespace {

using conversation::MessageContentBlock;
using conversation::Role;

constexpr std::string_view kFence = "```";

void replace_all(std::string& out, std::string_view text, std::string_view from, std::string_view to) {
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
}

// The first `count` characters of `text`, never splitting one.
std::string_view first_chars(std::string_view text, std::size_t count) {
  return text.substr(0, base::code_point_offset(text, count));
}

void strip_trailing_line_feeds(std::string& text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
}

// A string value of a list: inline in backticks, or fenced when it spans
// lines or is long. Only the first line of fenced text takes the indentation.
void append_string_value(std::string& out, const std::string& text, const std::string& indent,
                         std::string_view fence_pad) {
  if (text.find('\n') != std::string::npos || base::count_code_points(text) > 80) {
    out += '\n';
    out += indent;
    out += fence_pad;
    out += kFence;
    out += '\n';
    out += indent;
    out += base::trim_white_space(text);
    out += '\n';
    out += indent;
    out += fence_pad;
    out += kFence;
    out += '\n';
    return;
  }
  out += '`';
  replace_all(out, text, "`", "\\`");
  out += "`\n";
}

void append_value(std::string& out, const base::Json& value, std::size_t depth);

void append_member_value(std::string& out, const base::Json& value, std::size_t depth, const std::string& indent,
                         std::string_view fence_pad) {
  if (value.is_string()) {
    append_string_value(out, value.get_ref<const std::string&>(), indent, fence_pad);
    return;
  }
  out += '\n';
  append_value(out, value, depth + 2);
}

void append_value(std::string& out, const base::Json& value, std::size_t depth) {
  const std::string indent(depth * 2, ' ');
  if (value.is_object()) {
    if (value.empty()) {
      out += indent;
      out += "*empty object*\n";
      return;
    }
    for (const auto& [key, member] : value.items()) {
      out += indent;
      out += "*   **";
      out += key;
      out += "**: ";
      append_member_value(out, member, depth, indent, "    ");
    }
    return;
  }
  if (value.is_array()) {
    if (value.empty()) {
      out += indent;
      out += "*   *empty list*\n";
      return;
    }
    for (const auto& element : value) {
      out += indent;
      out += "*   - ";
      append_member_value(out, element, depth, indent, "      ");
    }
    return;
  }
  out += indent;
  if (value.is_null()) {
    out += "_null_";
  } else if (value.is_boolean()) {
    out += value.get<bool>() ? "*true*" : "*false*";
  } else if (value.is_string()) {
    out += value.get_ref<const std::string&>();
  } else {
    out += base::to_compact(value);
  }
  out += '\n';
}

void append_tool_arguments(std::string& out, std::string_view name, const std::optional<base::Json>& arguments) {
  if (name == "edit" || name == "write") {
    if (!arguments) {
      out += "*No arguments*\n";
      return;
    }
    if (const auto path = arguments->find("path"); path != arguments->end() && path->is_string()) {
      out += "*   **path**: `";
      out += path->get_ref<const std::string&>();
      out += "`\n";
    }
    base::Json rest = *arguments;
    base::swap_remove(rest, "path");
    if (!rest.empty()) append_value(out, rest, 0);
    return;
  }
  if (name == "shell") {
    if (!arguments) return;
    base::Json rest = base::Json::object();
    for (const auto& [key, value] : arguments->items()) {
      if (key == "command") {
        if (!value.is_string()) continue;
        out += "*   **command**:\n    ```sh\n    ";
        out += base::trim_white_space(value.get_ref<const std::string&>());
        out += "\n    ```\n";
        continue;
      }
      rest[key] = value;
    }
    if (!rest.empty()) append_value(out, rest, 0);
    return;
  }
  if (!arguments) {
    out += "*No arguments*\n";
    return;
  }
  append_value(out, *arguments, 0);
}

// The fence language of a text resource, by the extension of its URI.
std::string_view fence_language(std::string_view uri, const std::optional<std::string>& mime_type) {
  const auto dot = uri.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? uri : uri.substr(dot + 1);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kLanguages{{
      {"json", "json"},
      {"yaml", "yaml"},
      {"yml", "yaml"},
      {"html", "html"},
      {"css", "css"},
      {"rs", "rust"},
      {"js", "javascript"},
      {"ts", "typescript"},
      {"py", "python"},
      {"md", "markdown"},
      {"sh", "bash"},
  }};
  for (const auto& [ext, language] : kLanguages) {
    if (ext == extension) return language;
  }
  if (!mime_type || *mime_type == "text") return {};
  return *mime_type;
}

void append_fenced(std::string& out, std::string_view language, std::string_view text) {
  out += kFence;
  out += language;
  out += '\n';
  out += text;
  out += '\n';
  out += kFence;
  out += '\n';
}

void append_result_item(std::string& out, const mcp::Content& item) {
  std::visit(
      base::Overloaded{
          [&](const mcp::TextContent& t) {
            const std::string_view trimmed = base::trim_white_space(t.text);
            const bool xml =
                trimmed.starts_with('<') && trimmed.ends_with('>') && trimmed.find("</") != std::string_view::npos;
            const bool json = (trimmed.starts_with('[') && trimmed.ends_with(']')) ||
                              (trimmed.starts_with('{') && trimmed.ends_with('}'));
            if (xml) {
              append_fenced(out, "xml", trimmed);
            } else if (json) {
              append_fenced(out, "json", trimmed);
            } else {
              out += t.text;
              out += "\n\n";
            }
          },
          [&](const mcp::ImageContent& image) {
            if (image.mime_type.starts_with("image/")) {
              out += "**Image:** `(type: ";
              out += image.mime_type;
              out += ", data: first 30 chars of base64...)`\n\n";
            } else {
              out += "**Binary Content:** `(type: ";
              out += image.mime_type;
              out += ", length: ";
              out += std::to_string(image.data.size());
              out += " bytes)`\n\n";
            }
          },
          [&](const mcp::AudioContent&) { out += "[audio content not displayed in Markdown export]\n\n"; },
          [&](const mcp::EmbeddedResource& embedded) {
            std::visit(base::Overloaded{
                           [&](const mcp::TextResourceContents& r) {
                             out += "**File:** `";
                             out += r.uri;
                             out += "`\n";
                             append_fenced(out, fence_language(r.uri, r.mime_type), base::trim_white_space(r.text));
                             out += '\n';
                           },
                           [&](const mcp::BlobResourceContents& r) {
                             out += "**Binary File:** `";
                             out += r.uri;
                             out += "` (type: ";
                             out += r.mime_type ? std::string_view(*r.mime_type) : "unknown";
                             out += ", ";
                             out += std::to_string(r.blob.size());
                             out += " bytes)\n\n";
                           },
                       },
                       embedded.resource);
          },
          [&](const mcp::ResourceLink&) { out += "[resource link]\n\n"; },
      },
      item);
}

void append_tool_response(std::string& out, const conversation::ToolResponse& response, Role audience) {
  out += "#### Tool Response:\n";
  if (!response.tool_result) {
    out += "**Error in Tool Response:**\n```\n";
    out += response.tool_result.error().display();
    out += "\n```\n";
    return;
  }
  const auto& content = response.tool_result->content;
  if (content.empty()) {
    out += "*No textual output from tool.*\n";
    return;
  }
  for (const auto& item : content) {
    if (conversation::visible_to(mcp::annotations_of(item), audience)) append_result_item(out, item);
  }
}

void append_action_required(std::string& out, const conversation::ActionRequiredData& data) {
  std::visit(base::Overloaded{
                 [&](const conversation::ToolConfirmationAction& a) {
                   out += "**Action Required** (tool_confirmation): ";
                   out += a.tool_name;
                   out += "\n\n";
                 },
                 [&](const conversation::ElicitationRequestAction& a) {
                   out += "**Action Required** (elicitation): ";
                   out += a.message;
                   out += "\n\n";
                 },
                 [&](const conversation::ElicitationResponseAction& a) {
                   out += "**Action Required** (elicitation_response): ";
                   out += a.id;
                   out += "\n```json\n";
                   // Text that is not UTF-8 cannot be written as JSON.
                   std::string pretty;
                   try {
                     pretty = a.user_data.dump(2, ' ', false, base::Json::error_handler_t::strict);
                   } catch (const std::exception&) {
                     pretty = "{}";
                   }
                   out += pretty;
                   out += "\n```\n\n";
                 },
                 [&](const conversation::ToolConfirmationResponseAction& a) {
                   out += "**Action Required** (tool_confirmation_response): ";
                   out += a.id;
                   out += ' ';
                   out += conversation::variant_name(a.permission);
                   out += "\n\n";
                 },
             },
             data);
}

constexpr std::string_view kUnrenderable = "`WARNING: Message content type could not be rendered to Markdown`\n\n";

void append_block(std::string& out, const MessageContentBlock& block, Role audience) {
  std::visit(
      base::Overloaded{
          [&](const mcp::TextContent& t) {
            out += t.text;
            out += "\n\n";
          },
          [&](const mcp::ImageContent& image) {
            out += "**Image:** `(type: ";
            out += image.mime_type;
            out += ", data placeholder: ";
            out += first_chars(image.data, 30);
            out += "...)`\n\n";
          },
          [&](const conversation::DocumentContent&) { out += kUnrenderable; },
          [&](const conversation::ToolRequest& request) {
            out += tool_request_to_markdown(request);
            out += '\n';
          },
          [&](const conversation::ToolResponse& response) {
            append_tool_response(out, response, audience);
            out += '\n';
          },
          [&](const conversation::ToolConfirmationRequest&) { out += kUnrenderable; },
          [&](const conversation::ActionRequired& action) { append_action_required(out, action.data); },
          [&](const conversation::ThinkingContent& thinking) {
            out += "**Thinking:**\n> ";
            replace_all(out, thinking.thinking, "\n", "\n> ");
            out += "\n\n";
          },
          [&](const conversation::RedactedThinkingContent&) { out += "**Thinking:**\n> *Thinking was redacted*\n\n"; },
          [&](const conversation::SystemNotificationContent& notification) {
            out += '*';
            out += notification.msg;
            out += "*\n\n";
          },
          [&](const conversation::ErrorContent& error) {
            out += "**Error**: ";
            out += error.message;
            out += "\n\n";
          },
      },
      block.value);
}

bool has_heading(const conversation::Message& message) {
  if (message.role == Role::Assistant) return true;
  for (const auto& block : message.content) {
    if (!block.as<conversation::ToolResponse>()) return true;
  }
  return false;
}

}  // namespace

std::string export_session_to_markdown(std::vector<conversation::Message> messages, std::string_view name) {
  std::string out = "# Session Export: ";
  out += name;
  out += "\n\n";
  if (messages.empty()) {
    out += "*(This session has no messages)*\n";
    return out;
  }
  out += "*Total messages: ";
  out += std::to_string(messages.size());
  out += "*\n\n---\n\n";
  for (const auto& message : messages) {
    if (has_heading(message)) out += message.role == Role::User ? "### User:\n" : "### Assistant:\n";
    out += message_to_markdown_for_audience(message.content, Role::User);
    out += "\n\n---\n\n";
  }
  return out;
}

std::string message_to_markdown_for_audience(const std::vector<conversation::MessageContentBlock>& content,
                                             conversation::Role audience) {
  std::string out;
  for (const auto& block : content) append_block(out, block, audience);
  strip_trailing_line_feeds(out);
  return out;
}

std::string tool_request_to_markdown(const conversation::ToolRequest& request) {
  std::string out;
  if (!request.tool_call) {
    out += "**Error in Tool Call:**\n```\n";
    out += request.tool_call.error().display();
    out += "\n```\n";
    return out;
  }
  const std::string& name = request.tool_call->name;
  const auto parts = conversation::ToolNameParts::from(name);
  std::string_view ns = "Tool";
  if (parts.extension_name) {
    ns = *parts.extension_name;
  } else if (name == "edit" || name == "shell" || name == "write") {
    ns = "developer";
  }
  out += "#### Tool Call: `";
  out += parts.tool_name;
  out += "` (namespace: `";
  out += ns;
  out += "`)\n**Arguments:**\n";
  append_tool_arguments(out, name, request.tool_call->arguments);
  return out;
}

std::string value_to_markdown(const base::Json& value, std::size_t depth) {
  std::string out;
  append_value(out, value, depth);
  return out;
}

}  // namespace nuvex::session
