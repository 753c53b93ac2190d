#include "core/tools/chatrecall/recall_text.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/time.hpp"

namespace nuvex::tools::chatrecall {

namespace {

constexpr std::size_t kExcerptSize = 3;

void write_excerpt_message(std::string& out, std::size_t number, const conversation::Message& message) {
  out += fmt::format("{}. [{}] ", number, message.role == conversation::Role::User ? "User" : "Assistant");
  for (const auto& block : message.content) {
    if (const auto* text = block.as<mcp::TextContent>()) {
      out += text->text;
      out += '\n';
    }
  }
  out += '\n';
}

// Every line of `text` behind three spaces, lines split as at "\n" with a
// "\r" before it dropped and no empty line after a final "\n".
std::string indent_lines(std::string_view text) {
  std::string out;
  bool first = true;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!first) out += '\n';
    first = false;
    out += "   ";
    out += line;
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return out;
}

}  // namespace

std::optional<std::pair<std::size_t, std::string>> format_agent_visible_excerpt(
    const conversation::Conversation& conversation) {
  std::vector<conversation::Message> shown;
  for (auto& message : conversation.agent_visible_messages()) {
    if (!message.metadata.turn_context) shown.push_back(std::move(message));
  }
  const std::size_t n = shown.size();
  if (n == 0) return std::nullopt;

  std::string out = "--- First Few Messages ---\n\n";
  for (std::size_t i = 0; i < std::min(n, kExcerptSize); ++i) write_excerpt_message(out, i + 1, shown[i]);
  if (n > kExcerptSize) {
    out += "--- Last Few Messages ---\n\n";
    for (std::size_t i = n - kExcerptSize; i < n; ++i) write_excerpt_message(out, i + 1, shown[i]);
  }
  return std::pair{n, std::move(out)};
}

std::string format_search_results(std::string_view query, const session::ChatRecallResults& results) {
  std::string out = fmt::format("Found {} matching message(s) across {} session(s) for query: '{}'\n\n",
                                results.total_matches, results.results.size(), query);
  std::size_t i = 0;
  for (const auto& session : results.results) {
    ++i;
    out += fmt::format("{}. Session: {} (ID: {})\n", i, session.session_name, session.session_id);
    out += fmt::format("   Working Dir: {}\n", session.session_working_dir);
    out += fmt::format("   Last Activity: {}\n", base::format_rfc3339(session.last_activity).substr(0, 10));
    out += fmt::format("   Showing {} of {} total message(s) in session:\n\n", session.messages.size(),
                       session.total_messages_in_session);
    std::size_t j = 0;
    for (const auto& message : session.messages) {
      ++j;
      out += fmt::format("   {}.{} [{}]\n   {}\n\n", i, j, message.role, indent_lines(message.content));
    }
  }
  return out;
}

mcp::Content agent_only_history(std::string text) {
  mcp::Annotations annotations;
  annotations.audience = std::vector<mcp::Role>{mcp::Role::Assistant};
  return mcp::TextContent{std::move(text), std::nullopt, std::move(annotations)};
}

}  // namespace nuvex::tools::chatrecall
