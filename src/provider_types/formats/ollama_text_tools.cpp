#include "provider_types/formats/ollama_text_tools.hpp"

#include <cstdint>
#include <utility>

#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "provider_types/formats/openai_tools.hpp"

namespace nuvex::formats::ollama {

namespace {

using base::Json;

constexpr std::int32_t kInvalidRequest = -32600;

// One tagged element, "<TAG=NAME>BODY</TAG>": NAME runs to the first ">"
// and is not empty, BODY is the shortest text up to the closing tag.
//
// The tags are found with plain searches rather than a pattern with a lazy
// body: a pattern engine tries every opening tag anew and runs each try to
// the end of the text when the closing tag never comes, which makes a reply
// full of unclosed tags quadratic. Here every byte is looked at a bounded
// number of times.
struct Element {
  std::string_view name;
  std::string_view body;
};

class ElementScanner {
 public:
  ElementScanner(std::string_view text, std::string_view open, std::string_view close)
      : text_(text), open_(open), close_(close) {}

  std::optional<Element> next() {
    while (at_ < text_.size()) {
      const std::size_t start = text_.find(open_, at_);
      if (start == std::string_view::npos) break;
      const std::size_t name_begin = start + open_.size();
      const std::size_t name_end = text_.find('>', name_begin);
      // No ">" or no closing tag after this opening: none after a later one
      // either.
      if (name_end == std::string_view::npos) break;
      if (name_end == name_begin) {
        at_ = start + 1;
        continue;
      }
      const std::size_t body_begin = name_end + 1;
      const std::size_t body_end = text_.find(close_, body_begin);
      if (body_end == std::string_view::npos) break;
      at_ = body_end + close_.size();
      return Element{text_.substr(name_begin, name_end - name_begin), text_.substr(body_begin, body_end - body_begin)};
    }
    at_ = text_.size();
    return std::nullopt;
  }

 private:
  std::string_view text_;
  std::string_view open_;
  std::string_view close_;
  std::size_t at_ = 0;
};

Json arguments_of(std::string_view body) {
  Json arguments = Json::object();
  ElementScanner parameters(body, "<parameter=", "</parameter>");
  while (auto parameter = parameters.next()) {
    // Setting a key again replaces its value where it stands.
    arguments[std::string(base::trim_white_space(parameter->name))] =
        std::string(base::trim_white_space(parameter->body));
  }
  return arguments;
}

conversation::ToolCall call_of(std::string name, Json arguments) {
  if (!is_valid_function_name(name)) {
    return std::unexpected(mcp::ErrorData{
        .code = kInvalidRequest,
        .message =
            "The provided function name '" + name + "' had invalid characters, it must match this regex [a-zA-Z0-9_-]+",
        .data = std::nullopt});
  }
  mcp::CallToolRequestParams call;
  call.name = std::move(name);
  call.arguments = std::move(arguments);
  return call;
}

}  // namespace

bool is_text_only_message(const conversation::Message& message) {
  for (const auto& block : message.content)
    if (!block.as<mcp::TextContent>()) return false;
  return true;
}

std::string extract_text_from_message(const conversation::Message& message) {
  std::string text;
  for (const auto& block : message.content)
    if (const auto* t = block.as<mcp::TextContent>()) text += t->text;
  return text;
}

TextToolCalls parse_xml_tool_calls(std::string_view text) {
  TextToolCalls out;
  if (const std::size_t marker = text.find(kFunctionMarker); marker != std::string_view::npos) {
    const std::string_view leading = base::trim_white_space(text.substr(0, marker));
    if (!leading.empty()) out.leading_text = std::string(leading);
  }
  ElementScanner functions(text, kFunctionMarker, "</function>");
  while (auto function = functions.next()) {
    out.tool_requests.push_back(conversation::ToolRequest{
        base::uuid_v4(), call_of(std::string(base::trim_white_space(function->name)), arguments_of(function->body)),
        std::nullopt, std::nullopt});
  }
  return out;
}

}  // namespace nuvex::formats::ollama
