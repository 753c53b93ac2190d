#pragma once

// The settings that steer how a conversation becomes an Anthropic Messages
// request: which earlier reasoning is replayed, whether thinking is on, and
// the prompt-cache markers. Each provider keeps one record; the request
// assembly derives the effective copy of every request from it and the
// model settings.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace nuvex::formats::anthropic {

// Prompt-cache lifetimes: "5m" and "1h".
enum class CacheTtl { FiveMinutes, OneHour };

std::string_view to_string(CacheTtl);
// Any letter case; fails with "unknown CacheTtl: '<lower-cased text>'".
base::Result<CacheTtl> parse_cache_ttl(std::string_view text);

// What the service does when replayed thinking blocks no longer match the
// prefix they were made for: "drop_block" or "error".
enum class PrefixMismatchBehavior { DropBlock, Error };

std::string_view to_string(PrefixMismatchBehavior);
// Any letter case; fails with "unknown PrefixMismatchBehavior: '<lower-cased text>'".
base::Result<PrefixMismatchBehavior> parse_prefix_mismatch_behavior(std::string_view text);

struct AnthropicFormatOptions {
  // Earlier thinking is replayed only when it came from this model; absent
  // means from any model.
  std::optional<std::string> thinking_model;
  bool preserve_unsigned_thinking = false;
  // Thinking stays on so that earlier reasoning stays in context.
  bool preserve_thinking_context = false;
  // No thinking or redacted-thinking block is sent.
  bool thinking_disabled = false;
  // The thinking object asks the service to keep earlier reasoning.
  bool emit_clear_thinking = false;
  bool disable_prompt_cache = false;
  // Set for the one retry after the service refused replayed thinking.
  bool strip_thinking_history = false;
  std::optional<CacheTtl> cache_ttl;
  std::optional<PrefixMismatchBehavior> prefix_mismatch_behavior;

  bool operator==(const AnthropicFormatOptions&) const = default;

  // A fresh marker: {"type":"ephemeral"}, with "ttl":"1h" for the one-hour
  // lifetime only, since five minutes is the service's default.
  base::Json cache_control() const;
};

}  // namespace nuvex::formats::anthropic
