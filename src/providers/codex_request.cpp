#include "providers/codex_request.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "provider_types/thinking.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers::chatgpt_codex {

namespace {

using base::Json;
using conversation::Message;
using provider_types::ThinkingEffort;

constexpr std::array<std::string_view, 5> kFiveLevels = {"none", "low", "medium", "high", "xhigh"};
constexpr std::array<std::string_view, 4> kFourLevels = {"low", "medium", "high", "xhigh"};
constexpr std::array<std::string_view, 2> kTwoLevels = {"medium", "high"};

std::span<const std::string_view> preference(ThinkingEffort effort) {
  static constexpr std::array<std::string_view, 4> kLow = {"low", "medium", "high", "xhigh"};
  static constexpr std::array<std::string_view, 4> kMedium = {"medium", "high", "low", "xhigh"};
  static constexpr std::array<std::string_view, 4> kHigh = {"high", "medium", "xhigh", "low"};
  static constexpr std::array<std::string_view, 4> kMax = {"xhigh", "high", "medium", "low"};
  switch (effort) {
    case ThinkingEffort::Low: return kLow;
    case ThinkingEffort::Medium: return kMedium;
    case ThinkingEffort::High: return kHigh;
    case ThinkingEffort::Max: return kMax;
    case ThinkingEffort::Off: break;
  }
  return {};
}

bool holds(std::span<const std::string_view> levels, std::string_view level) {
  for (auto l : levels)
    if (l == level) return true;
  return false;
}

std::optional<std::string> choose_effort(const provider_types::ModelConfig& config) {
  const auto levels = reasoning_levels_for_model(config.model_name);
  const auto effort = config.thinking_effort();
  if (!effort) return get_reasoning_effort(config.model_name);
  if (*effort == ThinkingEffort::Off) return std::string(holds(levels, "none") ? "none" : "low");
  for (auto candidate : preference(*effort))
    if (holds(levels, candidate)) return std::string(candidate);
  return std::nullopt;
}

// An object with room for `keys` members. Its members live in a vector whose
// pairs, having a const key, are copied rather than moved when it grows: a
// body growing past the input items would copy the whole conversation.
Json object_of(std::size_t keys) {
  Json object = Json::object();
  object.get_ref<Json::object_t&>().reserve(keys);
  return object;
}

Json text_part(std::string_view type, const std::string& text) {
  Json p = object_of(2);
  p["type"] = type;
  p["text"] = text;
  return p;
}

// Appends the parts of one message, flushed into a message item whenever a
// tool call or output comes between them.
class ItemWriter {
 public:
  explicit ItemWriter(Json& items) : items_(items) {}

  void message(const Message& message) {
    const bool user = message.role == conversation::Role::User;
    role_ = user ? "user" : "assistant";
    const std::string_view text_type = user ? "input_text" : "output_text";
    for (const auto& block : message.content) {
      if (const auto* text = block.as<mcp::TextContent>()) {
        if (!text->text.empty()) pending_.push_back(text_part(text_type, text->text));
      } else if (const auto* image = block.as<mcp::ImageContent>()) {
        Json p = object_of(2);
        p["type"] = "input_image";
        p["image_url"] = fmt::format("data:{};base64,{}", image->mime_type, image->data);
        pending_.push_back(std::move(p));
      } else if (const auto* request = block.as<conversation::ToolRequest>()) {
        flush();
        if (request->tool_call) call(*request);
      } else if (const auto* response = block.as<conversation::ToolResponse>()) {
        flush();
        output(*response);
      }
    }
    flush();
  }

 private:
  void flush() {
    if (pending_.empty()) return;
    Json item = object_of(2);
    item["role"] = role_;
    item["content"] = std::move(pending_);
    items_.push_back(std::move(item));
    pending_ = Json::array();
  }

  void call(const conversation::ToolRequest& request) {
    Json item = object_of(4);
    item["type"] = "function_call";
    item["call_id"] = request.id;
    item["name"] = request.tool_call->name;
    std::string arguments = "{}";
    if (request.tool_call->arguments) {
      auto text = base::to_compact_strict(*request.tool_call->arguments);
      if (!text) {
        if (!failure) failure = std::move(text).error();
        return;
      }
      arguments = std::move(*text);
    }
    item["arguments"] = std::move(arguments);
    items_.push_back(std::move(item));
  }

  void output(const conversation::ToolResponse& response) {
    std::optional<std::string> text;
    if (!response.tool_result) {
      text = "Error: " + response.tool_result.error().message;
    } else {
      for (const auto& content : response.tool_result->content) {
        const auto* t = std::get_if<mcp::TextContent>(&content);
        if (!t) continue;
        text = text ? *text + "\n" + t->text : t->text;
      }
    }
    if (!text) return;
    Json item = object_of(3);
    item["type"] = "function_call_output";
    item["call_id"] = response.id;
    item["output"] = std::move(*text);
    items_.push_back(std::move(item));
  }

  Json& items_;
  std::string_view role_;

 public:
  std::optional<base::Error> failure;

 private:
  Json pending_ = Json::array();
};

}  // namespace

std::span<const std::string_view> reasoning_levels_for_model(std::string_view model) {
  for (std::string_view five : {"gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna", "gpt-5.6"})
    if (model == five) return kFiveLevels;
  if (model == "gpt-5.5" || model == "gpt-5.4") return kFourLevels;
  return kTwoLevels;
}

std::string get_reasoning_effort(std::string_view model) {
  auto value = config::Config::global().get_param<std::string>("CHATGPT_CODEX_REASONING_EFFORT");
  if (!value) return "medium";
  if (holds(reasoning_levels_for_model(model), *value)) return std::move(*value);
  base::log::warn(fmt::format("Invalid CHATGPT_CODEX_REASONING_EFFORT '{}' for model '{}', using 'medium'", *value,
                              model));
  return "medium";
}

namespace {

base::Result<void> write_input_items(std::span<const Message> messages, Json& items) {
  ItemWriter writer(items);
  for (const auto& message : messages) writer.message(message);
  if (writer.failure) return std::unexpected(std::move(*writer.failure));
  return {};
}

}  // namespace

base::Result<Json> build_input_items(std::span<const Message> messages) {
  Json items = Json::array();
  NUVEX_TRY(write_input_items(messages, items));
  return items;
}

base::Result<Json> create_codex_request(const provider_types::ModelConfig& config, std::string_view system,
                                        std::span<const Message> messages, std::span<const mcp::Tool> tools) {
  // Room for every key, the caller's "stream" included.
  Json body = object_of(10);
  body["model"] = config.model_name;
  // Written in place: the items are most of the body.
  Json& input = body["input"] = Json::array();
  NUVEX_TRY(write_input_items(messages, input));
  body["store"] = false;
  body["instructions"] = system;
  if (!tools.empty()) {
    Json list = Json::array();
    for (const auto& tool : tools) {
      Json t = object_of(4);
      t["type"] = "function";
      t["name"] = tool.name;
      t["description"] = tool.description ? Json(*tool.description) : Json(nullptr);
      t["parameters"] = tool.input_schema;
      list.push_back(std::move(t));
    }
    body["tools"] = std::move(list);
    body["tool_choice"] = "auto";
    body["parallel_tool_calls"] = true;
  }
  if (auto effort = choose_effort(config)) body["reasoning"] = Json{{"effort", *effort}};
  return base::Result<Json>(std::in_place, std::move(body));
}

}  // namespace nuvex::providers::chatgpt_codex
