#include "core/toolshim/local_interpreter.hpp"

#include <cstdlib>
#include <optional>

#include "base/utf8.hpp"
#include "core/toolshim/ollama_interpreter.hpp"
#include "providers/init/create.hpp"
#include "providers/model_setup.hpp"
#include "store/config/config.hpp"

namespace nuvex::toolshim {

namespace {

using provider_types::ProviderError;

constexpr std::string_view kProviderName = "local";

std::optional<std::string> non_blank(std::string_view text) {
  const auto trimmed = base::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

provider_types::ProviderResult<LocalInterpreter> LocalInterpreter::create() {
  std::optional<std::string> from_env;
  if (const char* raw = std::getenv("NUVEX_TOOLSHIM_MODEL")) from_env = non_blank(raw);
  std::optional<std::string> from_settings;
  if (auto setting = config::Config::global().get_param<std::string>("LOCAL_LLM_MODEL"))
    from_settings = non_blank(*setting);

  if (from_env) return LocalInterpreter(std::move(*from_env));
  if (from_settings) return LocalInterpreter(std::move(*from_settings));
  return std::unexpected(ProviderError::request_failed(
      "Local toolshim backend requires NUVEX_TOOLSHIM_MODEL or LOCAL_LLM_MODEL to be set"));
}

InterpretResult LocalInterpreter::interpret_to_tool_calls(std::string_view text, std::span<const mcp::Tool> tools,
                                                          const base::CancellationToken& token) const {
  if (tools.empty()) return ToolCalls{};

  auto config = providers::model_config_from_user_config(kProviderName, model_);
  if (!config) return std::unexpected(ProviderError::request_failed("Model config error: " + config.error().message()));
  const auto model_config = std::move(*config).with_toolshim_model(std::nullopt);

  auto provider = providers::init::create(kProviderName, {});
  if (!provider) {
    return std::unexpected(ProviderError::request_failed("Failed to create local interpreter provider: " +
                                                         provider.error().full_message()));
  }

  const std::vector<conversation::Message> messages{
      conversation::Message::user().with_text(interpreter_request_text(text, 4))};
  auto stream = (*provider)->stream(model_config, "", messages, {}, token);
  if (!stream) return std::unexpected(std::move(stream).error());

  std::string content;
  while (auto item = stream->next(token)) {
    if (!*item) return std::unexpected(std::move(*item).error());
    const auto& message = (*item)->first;
    if (!message) continue;
    for (const auto& block : message->content) {
      if (const auto* part = block.as<mcp::TextContent>()) content += part->text;
    }
  }
  return OllamaInterpreter::process_interpreter_response(base::Json{{"message", {{"content", content}}}});
}

}  // namespace nuvex::toolshim
