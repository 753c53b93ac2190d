#include "token_counter/token_counter.hpp"

#include <atomic>
#include <string>

namespace nuvex::token_counter {

namespace {

constexpr std::size_t kSystemPromptOverhead = 4;
constexpr std::size_t kMessageOverhead = 4;
constexpr std::size_t kReplyPriming = 3;
constexpr std::size_t kToolOverhead = 7;
constexpr std::size_t kPropertiesOverhead = 3;
constexpr std::size_t kPropertyOverhead = 3;
constexpr std::size_t kEnumAdjustment = 3;  // taken off once per property with an "enum" array
constexpr std::size_t kEnumItemOverhead = 3;
constexpr std::size_t kToolListOverhead = 12;

std::string_view without_trailing_full_stops(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

std::string_view string_member(const base::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// Any stable rendering that holds every key and value serves; invalid UTF-8
// in an argument must not stop the estimate.
std::string render_arguments(const std::optional<base::Json>& arguments) {
  if (!arguments) return "null";
  return arguments->dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

}  // namespace

struct TokenCounter::State {
  TokenCache cache{kCacheCapacity};
  std::atomic<std::size_t> hits{0};
  std::atomic<std::size_t> misses{0};
};

TokenCounter::TokenCounter(std::shared_ptr<const tokenizer::Encoder> encoder)
    : encoder_(std::move(encoder)), state_(std::make_unique<State>()) {}

TokenCounter::TokenCounter(TokenCounter&&) noexcept = default;
TokenCounter& TokenCounter::operator=(TokenCounter&&) noexcept = default;
TokenCounter::~TokenCounter() = default;

std::size_t TokenCounter::count_tokens(std::string_view text) const {
  auto key = TokenCacheKey::of(text);
  if (auto cached = state_->cache.get(key)) {
    state_->hits.fetch_add(1, std::memory_order_relaxed);
    return *cached;
  }
  // Encoded outside the lock: two threads counting one new text may both
  // encode it, and both store the same count.
  std::size_t count = encoder_->count(text);
  state_->misses.fetch_add(1, std::memory_order_relaxed);
  state_->cache.insert(key, count);
  return count;
}

namespace {

// The framing and content of a chat request without its tools, each text
// counted by `count`.
template <class Count>
std::size_t chat_tokens(std::string_view system_prompt, std::span<const conversation::Message> messages,
                        const Count& count) {
  std::size_t total = 0;
  if (!system_prompt.empty()) total += count(system_prompt) + kSystemPromptOverhead;
  for (const auto& message : messages) {
    if (!message.metadata.agent_visible) continue;
    total += kMessageOverhead;
    for (const auto& block : message.content) {
      if (const auto* text = block.as<mcp::TextContent>()) {
        total += count(text->text);
      } else if (const auto* request = block.as<conversation::ToolRequest>()) {
        if (!request->tool_call) continue;
        const auto& call = *request->tool_call;
        total += count(request->id + ":" + call.name + ":" + render_arguments(call.arguments));
      } else if (auto response_text = block.as_tool_response_text()) {
        total += count(*response_text);
      }
    }
  }
  return total + kReplyPriming;
}

}  // namespace

std::size_t TokenCounter::count_chat_tokens(std::string_view system_prompt,
                                            std::span<const conversation::Message> messages,
                                            std::span<const mcp::Tool> tools) const {
  std::size_t total =
      chat_tokens(system_prompt, messages, [this](std::string_view text) { return count_tokens(text); });
  if (!tools.empty()) total += count_tokens_for_tools(tools);
  return total;
}

std::size_t chat_tokens_upper_bound(std::string_view system_prompt, std::span<const conversation::Message> messages) {
  // Every token the encoder makes, a special-token marker included, stands
  // for at least one byte of its text.
  return chat_tokens(system_prompt, messages, [](std::string_view text) { return text.size(); });
}

std::size_t TokenCounter::count_tokens_for_tools(std::span<const mcp::Tool> tools) const {
  if (tools.empty()) return 0;
  std::size_t total = 0;
  std::string text;
  for (const auto& tool : tools) {
    total += kToolOverhead;
    text.assign(tool.name);
    text += ':';
    text += without_trailing_full_stops(tool.description.value_or(""));
    total += count_tokens(text);

    auto properties = tool.input_schema.is_object() ? tool.input_schema.find("properties") : tool.input_schema.end();
    if (properties == tool.input_schema.end() || !properties->is_object() || properties->empty()) continue;
    total += kPropertiesOverhead;
    for (const auto& [key, value] : properties->items()) {
      bool is_object = value.is_object();
      text.assign(key);
      text += ':';
      if (is_object) text += string_member(value, "type");
      text += ':';
      if (is_object) text += without_trailing_full_stops(string_member(value, "description"));
      total += kPropertyOverhead + count_tokens(text);

      if (!is_object) continue;
      auto values = value.find("enum");
      if (values == value.end() || !values->is_array()) continue;
      total = total >= kEnumAdjustment ? total - kEnumAdjustment : 0;
      for (const auto& item : *values) {
        if (item.is_string()) total += kEnumItemOverhead + count_tokens(item.get_ref<const std::string&>());
      }
    }
  }
  return total + kToolListOverhead;
}

TokenCounter::CacheStats TokenCounter::cache_stats() const {
  return {state_->hits.load(std::memory_order_relaxed), state_->misses.load(std::memory_order_relaxed),
          state_->cache.size()};
}

base::Result<TokenCounter> create_token_counter() {
  auto encoder = tokenizer::o200k_base();
  // The outer error first and the cause appended under it: GCC 12 misreads
  // the bounds of the move in `context`'s insert at the front and warns.
  if (!encoder)
    return std::unexpected(base::Error("Failed to initialize o200k_base tokenizer").caused_by(std::move(encoder).error()));
  return TokenCounter(std::move(*encoder));
}

}  // namespace nuvex::token_counter
