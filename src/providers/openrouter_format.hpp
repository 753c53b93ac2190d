#pragma once

// Rewrites of a Chat Completions request body that OpenRouter needs on top
// of the OpenAI wire format: its own "reasoning" object in place of
// "reasoning_effort", the reasoning details of earlier replies sent back to
// routed Gemini models, and "$ref" keys of tool results hidden from Gemini,
// whose schema handling trips over them. All work in place and never fail;
// a body of an unexpected shape is left as it is.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/json.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/model_config.hpp"

namespace nuvex::providers::openrouter_format {

// Moves a configured thinking effort into "reasoning" and drops
// "reasoning_effort". True exactly when it wrote {"enabled": false}, the form
// some endpoints refuse, so the caller knows a fallback may be needed.
bool apply_reasoning_config(base::Json& body, const provider_types::ModelConfig& config);

// Puts the "reasoning_details" kept on the tool requests of `messages` back on
// the matching assistant messages of `body`, paired by position.
void add_reasoning_details_to_request(base::Json& body, std::span<const conversation::Message> messages);

// One character of a tool text, written literally or as a "\uXXXX" escape.
struct DecodedUnit {
  char32_t character;
  std::size_t next;  // the byte position after the unit
  bool operator==(const DecodedUnit&) const = default;
};

// The unit at byte `pos`; nothing at or past the end, inside a character, or
// at a "\u" that is no escape of one character.
std::optional<DecodedUnit> decode_unit(std::string_view text, std::size_t pos);

// True when the character at `pos` is a backslash that an odd run of
// backslashes before it escapes.
bool starts_with_escaped_backslash(std::string_view text, std::size_t pos);

// Adds every "dollar_ref" or "dollar_ref_<digits>" that `text` spells.
void collect_safe_key_candidates(std::string_view text, std::unordered_set<std::string>& candidates);

// Replaces each "$ref" key in the texts of tool messages with a placeholder
// that none of them holds, and puts a note explaining it in front of every
// text it changed.
void escape_dollar_ref_keys(base::Json& body);

}  // namespace nuvex::providers::openrouter_format
