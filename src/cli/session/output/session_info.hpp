#pragma once

// The session's fixed screens and lines outside the conversation: start-up
// header and terminal title, plugin banners, the context gauge, the cost
// line, prompt listings and mode notices.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp_sdk/results.hpp"
#include "provider_types/conversation/usage.hpp"
#include "term/style.hpp"

namespace nuvex::cli::output {

// One MCP prompt as the session shows it.
struct PromptInfo {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::vector<mcp::PromptArgument>> arguments;
  std::optional<std::string> extension;
};

void display_banner(const std::vector<std::string>& texts);
void display_session_info(bool resume, std::string_view provider, std::string_view model,
                          const std::optional<std::string>& session_id, term::Stream stream = term::Stream::Out);
// The title sequence of the terminal: ESC "]0;", the mark, a space, the
// directory name without control characters, BEL.
std::string terminal_title_sequence(std::string_view directory_name);

void display_context_usage(std::uint64_t total_tokens, std::uint64_t context_limit);
// The gauge's compact count: "1.2M", "200k", "999".
std::string format_tokens(std::uint64_t count);

// The cost line on standard error, priced by `estimate` (none: no line).
void display_cost_usage(std::string_view provider, std::string_view model, const conversation::Usage& usage);
// The same with the cost already known; exposed for the session's tests.
void print_cost_line(double cost_usd, const conversation::Usage& usage);

// Extension name -> prompt names, in the map's order.
void render_prompts(const std::map<std::string, std::vector<std::string>>& prompts);
void render_prompt_info(const PromptInfo& info);
void nuvex_mode_message(std::string_view text);

}  // namespace nuvex::cli::output
