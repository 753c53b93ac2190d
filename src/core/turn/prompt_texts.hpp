#pragma once

// The words of the `/prompts` and `/prompt` commands, shared by every engine
// that answers them, and the reading of a prompt's "key=value" arguments.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "mcp_sdk/results.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::turn {

// The prompts the extensions offer, by extension key.
using PromptListing = std::map<std::string, std::vector<mcp::Prompt>>;

inline constexpr std::string_view PROMPT_NAME_REQUIRED = "Prompt name argument is required";
inline constexpr std::string_view NO_PROMPTS_AVAILABLE = "No prompts available.\n";

// "Extension '<name>' not found".
std::string prompt_extension_not_found(std::string_view extension);
// "Prompt '<name>' not found".
std::string prompt_not_found(std::string_view name);
// "Available prompts:", then per extension its key in bold and one line per
// prompt name; an empty listing reads NO_PROMPTS_AVAILABLE.
std::string prompt_listing_text(const PromptListing& prompts);
// The listing narrowed to one extension key (exact); false when it has no
// entry for it.
bool narrow_prompt_listing(PromptListing& prompts, std::string_view extension);
// The first prompt of that name, extension by extension in listing order:
// the extension key and the prompt; null when none has the name.
std::pair<const std::string*, const mcp::Prompt*> find_prompt(const PromptListing& prompts, std::string_view name);
// "**Prompt: <name>**", its description, its extension and its arguments.
std::string prompt_info(const mcp::Prompt& prompt, std::string_view extension);
// "Expected User message at position 1, but found Assistant".
std::string prompt_role_mismatch(conversation::Role expected, std::size_t position, conversation::Role found);
// The role a prompt's message at that position must have: user first, then
// alternating.
conversation::Role expected_prompt_role(std::size_t position);

// "key=value" words as a JSON object of strings: double quotes at both ends
// of a value are dropped, a later key wins, a word without "=" is skipped.
base::Json prompt_arguments(std::span<const std::string_view> words);

}  // namespace nuvex::turn
