#include "core/toolshim/augment.hpp"

#include <algorithm>
#include <string>

#include "base/utf8.hpp"
#include "core/toolshim/local_interpreter.hpp"
#include "core/toolshim/ollama_interpreter.hpp"
#include "core/toolshim/sanitize.hpp"
#include "core/toolshim/text_tool_calls.hpp"

namespace nuvex::toolshim {

namespace {

using conversation::Message;

std::string answer_text(const Message& answer) {
  std::string out;
  bool first = true;
  for (const auto& block : answer.content) {
    const auto* text = block.as<mcp::TextContent>();
    if (!text) continue;
    if (!first) out += '\n';
    out += text->text;
    first = false;
  }
  return out;
}

bool has_tool_request(const Message& answer) {
  return std::ranges::any_of(answer.content,
                             [](const auto& block) { return block.template as<conversation::ToolRequest>(); });
}

}  // namespace

AugmentResult augment_message_with_tool_calls(const ToolInterpreter& interpreter, Message answer,
                                              std::span<const mcp::Tool> tools, const base::CancellationToken& token) {
  if (tools.empty()) return answer;
  const std::string text = answer_text(answer);
  if (base::trim_white_space(text).empty()) return answer;
  const bool native_request = has_tool_request(answer);

  auto tokenized = parse_tokenized_tool_calls_with_status(text, tools);
  if (tokenized.unresolved_execute_alias) return sanitize_message_after_tokenized_parse(std::move(answer));
  if (!tokenized.calls.empty()) {
    return append_tool_calls_to_message(sanitize_message_after_tokenized_parse(std::move(answer)),
                                        std::move(tokenized.calls));
  }

  auto inline_calls = parse_inline_json_tool_calls(text, tools);
  if (!inline_calls.empty()) {
    return append_tool_calls_to_message(sanitize_message_after_json_tool_parse(std::move(answer)),
                                        std::move(inline_calls));
  }

  if (native_request) return sanitize_residual_markers(std::move(answer));

  auto calls = interpreter.interpret_to_tool_calls(text, tools, token);
  if (!calls) return std::unexpected(std::move(calls).error());
  if (calls->empty()) return sanitize_residual_markers(std::move(answer));
  return sanitize_residual_markers(append_tool_calls_to_message(std::move(answer), std::move(*calls)));
}

AugmentResult augment_message_with_selected_tool_interpreter(Message answer, std::span<const mcp::Tool> tools,
                                                             const base::CancellationToken& token) {
  auto backend = get_toolshim_backend();
  if (!backend) return std::unexpected(std::move(backend).error());
  if (*backend == ToolshimBackend::Local) {
    auto interpreter = LocalInterpreter::create();
    if (!interpreter) return std::unexpected(std::move(interpreter).error());
    return augment_message_with_tool_calls(*interpreter, std::move(answer), tools, token);
  }
  auto interpreter = OllamaInterpreter::create();
  if (!interpreter) return std::unexpected(std::move(interpreter).error());
  return augment_message_with_tool_calls(*interpreter, std::move(answer), tools, token);
}

}  // namespace nuvex::toolshim
