#include "provider_types/formats/ollama_text_tools.hpp"

#include <cstdint>
#include <utility>

#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "provider_types/formats/openai_tools.hpp"

namespace nuvex::formats::ollama {

namespace {

using base::Json;

// "<TAG=NAME>BODY</TAG>": NAME runs to the first ">" and is not empty, BODY
// is the shortest text up to the closing tag and may span lines. Compiled
// once; the engine keeps a match context per thread, so the patterns are
// shared by every caller.
const base::Regex& function_pattern() {
  static const base::Regex re = base::Regex::compile(R"(<function=([^>]+)>([\s\S]*?)</function>)").value();
  return re;
}

const base::Regex& parameter_pattern() {
  static const base::Regex re = base::Regex::compile(R"(<parameter=([^>]+)>([\s\S]*?)</parameter>)").value();
  return re;
}

struct Element {
  std::string_view name;
  std::string_view body;
};

// The next element at or after `at` in valid UTF-8 text, moving `at` past
// it. A search the engine gives up on ends the scan like no match.
std::optional<Element> next_element(base::Regex::Cursor& cursor, std::string_view text, std::size_t& at) {
  auto found = cursor.try_next(text, at);
  if (!found || !*found) return std::nullopt;
  at = (*found)->end();
  return Element{*(*found)->group(1), *(*found)->group(2)};
}

Json arguments_of(base::Regex::Cursor& cursor, std::string_view body) {
  Json arguments = Json::object();
  std::size_t at = 0;
  while (auto parameter = next_element(cursor, body, at)) {
    // Setting a key again replaces its value where it stands.
    arguments[std::string(base::trim_white_space(parameter->name))] =
        std::string(base::trim_white_space(parameter->body));
  }
  return arguments;
}

conversation::ToolCall call_of(std::string name, Json arguments) {
  if (!is_valid_function_name(name)) {
    return std::unexpected(invalid_function_name_error(name));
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

TextToolCalls parse_xml_tool_calls(std::string_view reply) {
  // The engine reads UTF-8 only; replies come from JSON texts and are valid.
  std::string repaired;
  std::string_view text = reply;
  if (!base::is_valid_utf8(reply)) text = repaired = base::to_valid_utf8(reply);

  TextToolCalls out;
  if (const std::size_t marker = text.find(kFunctionMarker); marker != std::string_view::npos) {
    const std::string_view leading = base::trim_white_space(text.substr(0, marker));
    if (!leading.empty()) out.leading_text = std::string(leading);
  }
  base::Regex::Cursor functions(function_pattern());
  base::Regex::Cursor parameters(parameter_pattern());
  std::size_t at = 0;
  while (auto function = next_element(functions, text, at)) {
    out.tool_requests.push_back(conversation::ToolRequest{
        base::uuid_v4(),
        call_of(std::string(base::trim_white_space(function->name)), arguments_of(parameters, function->body)),
        std::nullopt, std::nullopt});
  }
  return out;
}

}  // namespace nuvex::formats::ollama
