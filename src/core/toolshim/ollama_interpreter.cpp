#include "core/toolshim/ollama_interpreter.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "base/log.hpp"
#include "net/http_status.hpp"
#include "net/url.hpp"
#include "provider_types/formats/openai_request.hpp"
#include "providers/model_setup.hpp"
#include "store/config/config.hpp"

namespace nuvex::toolshim {

namespace {

using provider_types::ProviderError;

constexpr std::chrono::seconds kRequestTimeout{600};
constexpr std::string_view kDefaultHost = "localhost";
constexpr std::string_view kDefaultPort = "11434";
constexpr std::string_view kDefaultModel = "mistral-nemo";
constexpr std::string_view kLogTarget = "nuvex::providers::toolshim";

provider_types::ProviderResult<std::string> normalized_base_url() {
  std::string host = config::Config::global().get_param<std::string>("OLLAMA_HOST").value_or(std::string(kDefaultHost));
  if (!host.starts_with("http://") && !host.starts_with("https://")) host = "http://" + host;

  auto url = net::Url::parse(host);
  if (!url) {
    const auto* cause = url.error().find<net::UrlError>();
    if (cause && cause->kind != net::UrlError::Kind::Invalid)
      return std::unexpected(ProviderError::request_failed("Invalid base URL: out of memory"));
    return std::unexpected(ProviderError::request_failed(fmt::format("Invalid base URL: {}", url.error().message())));
  }

  const bool keeps_port =
      url->port().has_value() || host.ends_with(":80") || host.ends_with(":443") || url->scheme() == "https";
  if (!keeps_port && !url->set_port(kDefaultPort))
    return std::unexpected(ProviderError::request_failed("Failed to set default port"));

  auto text = url->text();
  if (!text) return std::unexpected(ProviderError::request_failed("Invalid base URL: cannot be written"));
  return std::move(*text);
}

// "404 Not Found", as status lines name it.
std::string status_text(int status) {
  const std::string_view reason = net::reason_phrase(status);
  return fmt::format("{} {}", status, reason.empty() ? "<unknown status code>" : reason);
}

}  // namespace

std::string toolshim_ollama_model() {
  const char* model = std::getenv("NUVEX_TOOLSHIM_OLLAMA_MODEL");
  return model ? std::string(model) : std::string(kDefaultModel);
}

base::Json tool_calls_reply_schema() {
  using base::Json;
  Json item = Json::object();
  item["type"] = "object";
  item["properties"] = Json::object();
  item["properties"]["name"] = Json{{"type", "string"}, {"description", "The name of the tool to call"}};
  item["properties"]["arguments"] = Json{{"type", "object"}, {"description", "The arguments to pass to the tool"}};
  item["required"] = Json::array({"name", "arguments"});

  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = Json::object();
  schema["properties"]["tool_calls"] = Json{{"type", "array"}, {"items", std::move(item)}};
  schema["required"] = Json::array({"tool_calls"});
  return schema;
}

provider_types::ProviderResult<OllamaInterpreter> OllamaInterpreter::create() {
  auto base_url = normalized_base_url();
  if (!base_url) return std::unexpected(std::move(base_url).error());
  return OllamaInterpreter(net::HttpClient{}, std::move(*base_url));
}

InterpretResult OllamaInterpreter::interpret_to_tool_calls(std::string_view text, std::span<const mcp::Tool> tools,
                                                           const base::CancellationToken& token) const {
  if (tools.empty()) return ToolCalls{};

  std::string_view base = base_url_;
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::string url = fmt::format("{}/api/chat", base);

  auto config = providers::model_config_from_user_config("ollama", toolshim_ollama_model());
  if (!config) return std::unexpected(ProviderError::from_error(config.error()));

  const std::vector<conversation::Message> messages{
      conversation::Message::user().with_text(interpreter_request_text(text, 2))};
  auto body = formats::create_request(*config, "", messages, {}, provider_types::ImageWireFormat::OpenAi, false);
  if (!body) return std::unexpected(ProviderError::from_error(body.error()));
  (*body)["stream"] = false;
  (*body)["format"] = tool_calls_reply_schema();

  // The payload holds the conversation's text: debug level only.
  base::log::debug(fmt::format("Tool interpreter payload: {}", base::to_pretty(*body)), {{"target", kLogTarget}});

  auto response =
      client_.send(net::HttpRequest{.method = "POST",
                                    .url = url,
                                    .headers = {{"Content-Type", "application/json"}},
                                    .body = base::to_compact(*body),
                                    .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout)},
                   token);
  if (!response) return std::unexpected(ProviderError::from_error(response.error()));

  if (response->status < 200 || response->status > 299) {
    return std::unexpected(ProviderError::request_failed(fmt::format(
        "Ollama structured API returned error status {}: {}", status_text(response->status), response->body)));
  }
  auto reply = base::parse_json(response->body);
  if (!reply) {
    return std::unexpected(ProviderError::request_failed(
        fmt::format("Failed to parse Ollama structured API response: {}", reply.error().message())));
  }
  return process_interpreter_response(*reply);
}

ToolCalls OllamaInterpreter::process_interpreter_response(const base::Json& reply) {
  // The reply holds what the interpreter read from the conversation: debug
  // level only.
  base::log::debug(fmt::format("Tool interpreter response is {}", base::to_pretty(reply)), {{"target", kLogTarget}});

  ToolCalls calls;
  if (!reply.is_object()) return calls;
  const auto message = reply.find("message");
  if (message == reply.end() || !message->is_object()) return calls;
  const auto content = message->find("content");
  if (content == message->end()) return calls;

  auto value = base::parse_json(content->is_string() ? content->get_ref<const std::string&>() : std::string());
  if (!value || !value->is_object()) return calls;
  const auto items = value->find("tool_calls");
  if (items == value->end() || !items->is_array()) return calls;

  for (auto& item : *items) {
    if (!item.is_object() || !item.contains("name") || !item.contains("arguments")) continue;
    const auto& name = item["name"];
    const auto& arguments = item["arguments"];
    mcp::CallToolRequestParams call;
    call.name = name.is_string() ? name.get<std::string>() : std::string();
    call.arguments = arguments.is_object() ? arguments : base::Json::object();
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace nuvex::toolshim
