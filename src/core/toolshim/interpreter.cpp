#include "core/toolshim/interpreter.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace nuvex::toolshim {

provider_types::ProviderResult<ToolshimBackend> get_toolshim_backend() {
  const char* raw = std::getenv("NUVEX_TOOLSHIM_BACKEND");
  if (!raw || !base::is_valid_utf8(raw)) return ToolshimBackend::Ollama;
  const std::string value = base::ascii_lower(base::trim_white_space(raw));
  if (value.empty() || value == "ollama") return ToolshimBackend::Ollama;
  if (value == "local" || value == "llama.cpp" || value == "llama_cpp") return ToolshimBackend::Local;
  return std::unexpected(provider_types::ProviderError::request_failed(
      fmt::format("Invalid NUVEX_TOOLSHIM_BACKEND value '{}'. Expected one of: ollama, local, llama.cpp", value)));
}

std::string interpreter_request_text(std::string_view answer, int indent) {
  // Each line with its depth of indentation.
  static constexpr std::pair<int, std::string_view> kPrompt[] = {
      {0,
       "If there is detectable JSON-formatted tool requests, write them into valid JSON tool calls in the following "
       "format:"},
      {0, "{"},
      {1, "\"tool_calls\": ["},
      {2, "{"},
      {3, "\"name\": \"tool_name\","},
      {3, "\"arguments\": {"},
      {4, "\"param1\": \"value1\","},
      {4, "\"param2\": \"value2\""},
      {3, "}"},
      {2, "}"},
      {1, "]"},
      {0, "}"},
      {0, ""},
      {0, "Otherwise, if no JSON tool requests are provided, use the no-op tool:"},
      {0, "{"},
      {1, "\"tool_calls\": ["},
      {2, "{"},
      {2, "\"name\": \"noop\","},
      {3, "\"arguments\": {"},
      {3, "}"},
      {2, "}]"},
      {0, "}"},
  };
  std::string out;
  for (const auto& [depth, line] : kPrompt) {
    out.append(static_cast<std::size_t>(depth * indent), ' ');
    out += line;
    out += '\n';
  }
  out += "\nRequest: ";
  out += answer;
  out += "\n\n";
  return out;
}

}  // namespace nuvex::toolshim
