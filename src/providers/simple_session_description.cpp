#include "providers/simple_session_description.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <string>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "provider_types/conversation/text_utils.hpp"

namespace nuvex::providers {

namespace {

using conversation::Message;
using conversation::Role;

constexpr std::string_view kFallback = "Simple task";
constexpr std::size_t kMaxWords = 4;
constexpr std::size_t kMaxChars = 100;

// The first text the user can see in the first user message that has one.
std::optional<std::string> first_user_text(const std::vector<Message>& messages) {
  for (const auto& message : messages) {
    if (message.role != Role::User || !message.metadata.user_visible) continue;
    for (const auto& block : message.content) {
      auto visible = block.filter_for_audience(Role::User);
      if (!visible) continue;
      if (const auto* text = visible->as<mcp::TextContent>()) return text->text;
    }
  }
  return std::nullopt;
}

std::string first_words(std::string_view text, std::size_t count) {
  auto words = base::split_white_space(text);
  if (words.size() > count) words.resize(count);
  return fmt::format("{}", fmt::join(words, " "));
}

std::string describe(std::string_view text) {
  if (auto last = text.rfind(kNamingBeginMarker); last != std::string_view::npos) text.remove_prefix(last);
  if (text.starts_with(kNamingBeginMarker)) text.remove_prefix(kNamingBeginMarker.size());
  while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
  const std::string full_ending = std::string(kNamingEndMarker) + "\n\n" + std::string(kNamingInstruction);
  if (text.ends_with(full_ending)) {
    text.remove_suffix(full_ending.size());
  } else if (text.ends_with(kNamingEndMarker)) {
    text.remove_suffix(kNamingEndMarker.size());
  }
  return first_words(base::trim_white_space(text), kMaxWords);
}

}  // namespace

provider_types::ProviderResult<std::pair<Message, conversation::ProviderUsage>> generate_simple_session_description(
    std::string_view provider_name, const std::vector<Message>& messages) {
  std::string description;
  if (auto text = first_user_text(messages)) description = describe(*text);
  description = description.empty() ? std::string(kFallback) : conversation::safe_truncate(description, kMaxChars);
  base::log::debug("Generated simple session description, skipped subprocess", {{"description", description}});
  Message reply = Message::assistant().with_text(description);
  return std::pair{std::move(reply), conversation::ProviderUsage(std::string(provider_name), conversation::Usage{})};
}

}  // namespace nuvex::providers
