#include "core/toolshim/sanitize.hpp"

#include <algorithm>
#include <array>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "core/toolshim/text_tool_calls.hpp"

namespace nuvex::toolshim {

namespace {

using conversation::Message;

constexpr std::array<std::string_view, 6> kMarkers = {kToolCallBegin, kToolCallArgumentBegin, kToolCallArgumentEnd,
                                                      kToolCallEnd,   kToolCallsSectionBegin, kToolCallsSectionEnd};

bool mentions_using_tool(std::string_view text) {
  return base::ascii_lower(text).find("using tool:") != std::string::npos;
}

bool holds_call_keys(std::string_view text) {
  return text.find("\"name\"") != std::string_view::npos && text.find("\"arguments\"") != std::string_view::npos;
}

bool reads_as_written_call(std::string_view text) { return mentions_using_tool(text) || holds_call_keys(text); }

bool holds_marker(std::string_view text) {
  return std::ranges::any_of(kMarkers, [&](std::string_view m) { return text.find(m) != std::string_view::npos; });
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

template <class F>
void for_each_text(Message& message, F&& change) {
  for (auto& block : message.content) {
    if (auto* text = block.as<mcp::TextContent>()) change(text->text);
  }
}

Message drop_blank_texts(Message message) {
  std::erase_if(message.content, [](const conversation::MessageContentBlock& block) {
    const auto* text = block.as<mcp::TextContent>();
    return text && base::trim_white_space(text->text).empty();
  });
  return message;
}

}  // namespace

std::string strip_tokenized_tool_markup(std::string_view text) {
  std::string out(text);
  for (auto begin = out.find(kToolCallsSectionBegin); begin != std::string::npos;
       begin = out.find(kToolCallsSectionBegin)) {
    const auto end = out.find(kToolCallsSectionEnd, begin + kToolCallsSectionBegin.size());
    if (end == std::string::npos) {
      out.erase(begin);
      break;
    }
    out.erase(begin, end + kToolCallsSectionEnd.size() - begin);
  }
  for (std::string_view marker : kMarkers) replace_all(out, marker, " ");
  return std::string(base::trim_white_space(out));
}

Message sanitize_message_after_tokenized_parse(Message message) {
  for_each_text(message, [](std::string& text) { text = strip_tokenized_tool_markup(text); });
  return drop_blank_texts(std::move(message));
}

Message sanitize_message_after_json_tool_parse(Message message) {
  for_each_text(message, [](std::string& text) {
    if (reads_as_written_call(text)) text.clear();
  });
  return drop_blank_texts(std::move(message));
}

Message sanitize_residual_markers(Message message) {
  bool treated = false;
  for_each_text(message, [&](std::string& text) {
    if (!holds_marker(text) && !reads_as_written_call(text)) return;
    treated = true;
    text = strip_tokenized_tool_markup(text);
    if (reads_as_written_call(text)) text.clear();
  });
  return treated ? drop_blank_texts(std::move(message)) : message;
}

Message append_tool_calls_to_message(Message message, std::vector<mcp::CallToolRequestParams> calls) {
  for (auto& call : calls) {
    if (call.name == "noop") continue;
    message.content.emplace_back(
        conversation::ToolRequest{.id = base::uuid_v4(), .tool_call = std::move(call), .metadata = {}, .meta = {}});
  }
  return message;
}

}  // namespace nuvex::toolshim
