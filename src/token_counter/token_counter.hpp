#pragma once

// Local token estimates with the o200k_base vocabulary, whatever model is in
// use: of a text, of a whole model request (system prompt, the messages the
// agent sees, tool definitions) and of tool definitions alone. The constants
// approximate the framing a chat request adds around its texts.
//
// A counter is meant for one operation (one conversation count, one
// estimate): its cache makes a text counted again within that operation cost
// one digest instead of an encode.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "token_counter/token_cache.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/conversation/message.hpp"
#include "tokenizer/encoder.hpp"

namespace nuvex::token_counter {

class TokenCounter {
 public:
  static constexpr std::size_t kCacheCapacity = 1024;

  // How the cache has served this counter; `misses` is the number of encodes.
  struct CacheStats {
    std::size_t hits = 0;
    std::size_t misses = 0;
    std::size_t entries = 0;
  };

  explicit TokenCounter(std::shared_ptr<const tokenizer::Encoder> encoder);
  TokenCounter(TokenCounter&&) noexcept;
  TokenCounter& operator=(TokenCounter&&) noexcept;
  ~TokenCounter();

  // Special-token markers inside the text count as one token each.
  std::size_t count_tokens(std::string_view text) const;
  // Messages hidden from the agent count nothing, not even their overhead.
  std::size_t count_chat_tokens(std::string_view system_prompt, std::span<const conversation::Message> messages,
                                std::span<const mcp::Tool> tools) const;
  // 0 for no tools. A malformed input schema counts its missing parts as empty.
  std::size_t count_tokens_for_tools(std::span<const mcp::Tool> tools) const;

  CacheStats cache_stats() const;

 private:
  struct State;

  std::shared_ptr<const tokenizer::Encoder> encoder_;
  std::unique_ptr<State> state_;  // behind a pointer so the counter can move
};

// At least what `count_chat_tokens(system_prompt, messages, {})` gives, found
// without the encoder, whose vocabulary takes milliseconds to load: enough to
// tell that a conversation is far from a limit.
std::size_t chat_tokens_upper_bound(std::string_view system_prompt, std::span<const conversation::Message> messages);

// A counter with an empty cache on the process's shared encoder.
base::Result<TokenCounter> create_token_counter();

}  // namespace nuvex::token_counter
