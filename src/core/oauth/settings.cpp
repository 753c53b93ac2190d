#include "core/oauth/settings.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "base/process.hpp"

namespace nuvex::oauth {
namespace {

constexpr std::chrono::seconds kDefaultCallbackTimeout{300};

// The whole text as an unsigned number with an optional leading "+";
// nullopt for anything else (a "-", blanks, an empty text, overflow).
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  // from_chars takes no sign, so a lone "+" or "+-1" still fails below.
  if (text.starts_with('+')) text.remove_prefix(1);
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::string_view trim_blanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

std::uint16_t oauth_callback_port() {
  auto text = base::env_utf8("NUVEX_OAUTH_CALLBACK_PORT");
  if (!text) return 0;
  return parse_unsigned<std::uint16_t>(*text).value_or(0);
}

std::chrono::seconds oauth_callback_timeout() {
  auto text = base::env_utf8("NUVEX_OAUTH_CALLBACK_TIMEOUT_SECONDS");
  if (!text) return kDefaultCallbackTimeout;
  auto seconds = parse_unsigned<std::uint64_t>(trim_blanks(*text));
  if (!seconds || *seconds == 0) return kDefaultCallbackTimeout;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
  if (*seconds > kMax) return std::chrono::seconds::max();
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*seconds));
}

bool oauth_automatic_callback() {
  // Presence alone counts, whatever the bytes.
  return std::getenv("NUVEX_OAUTH_AUTOMATIC_CALLBACK") != nullptr;
}

}  // namespace nuvex::oauth
