#include "mcp_servers/computercontroller/keys.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.hpp"

namespace nuvex::mcp_servers::computercontroller {

namespace {

using Names = std::pair<std::string_view, std::string_view>;

constexpr std::array kNamedKeys = {
    Names{"return", "Return"},
    Names{"enter", "Return"},
    Names{"tab", "Tab"},
    Names{"escape", "Escape"},
    Names{"esc", "Escape"},
    Names{"space", "space"},
    Names{"backspace", "BackSpace"},
    Names{"delete", "Delete"},
    Names{"del", "Delete"},
    Names{"forward_delete", "Delete"},
    Names{"insert", "Insert"},
    Names{"up", "Up"},
    Names{"down", "Down"},
    Names{"left", "Left"},
    Names{"right", "Right"},
    Names{"home", "Home"},
    Names{"end", "End"},
    Names{"pageup", "Prior"},
    Names{"page_up", "Prior"},
    Names{"pagedown", "Next"},
    Names{"page_down", "Next"},
    Names{"capslock", "Caps_Lock"},
    Names{"caps_lock", "Caps_Lock"},
    Names{"menu", "Menu"},
    Names{"print", "Print"},
};

constexpr std::array kModifiers = {
    Names{"cmd", "ctrl"},    Names{"command", "ctrl"}, Names{"ctrl", "ctrl"},  Names{"control", "ctrl"},
    Names{"shift", "shift"}, Names{"alt", "alt"},      Names{"option", "alt"}, Names{"opt", "alt"},
    Names{"super", "super"}, Names{"win", "super"},    Names{"meta", "super"},
};

// xdotool ignores or refuses punctuation given as itself.
constexpr std::array kPunctuation = {
    Names{"-", "minus"},        Names{"=", "equal"},      Names{",", "comma"},      Names{".", "period"},
    Names{"/", "slash"},        Names{";", "semicolon"},  Names{"'", "apostrophe"}, Names{"[", "bracketleft"},
    Names{"]", "bracketright"}, Names{"\\", "backslash"}, Names{"`", "grave"},      Names{"+", "plus"},
};

std::optional<std::string_view> lookup(std::span<const Names> table, std::string_view key) {
  auto found = std::ranges::find(table, key, &Names::first);
  if (found == table.end()) return std::nullopt;
  return found->second;
}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_alnum(char c) { return is_digit(c) || is_letter(c); }

bool is_keysym_name(std::string_view name) {
  if (name.empty() || !is_letter(name.front())) return false;
  return std::ranges::all_of(name, [](char c) { return is_alnum(c) || c == '_'; });
}

std::optional<std::string> function_key(std::string_view lower) {
  if (lower.size() < 2 || lower.size() > 3 || lower.front() != 'f') return std::nullopt;
  int n = 0;
  for (char c : lower.substr(1)) {
    if (!is_digit(c)) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 24) return std::nullopt;
  return fmt::format("F{}", n);
}

}  // namespace

std::optional<std::string> x_key(std::string_view name) {
  if (auto p = lookup(kPunctuation, name)) return std::string(*p);
  if (name.size() == 1) {
    if (is_alnum(name.front())) return std::string(name);
    return std::nullopt;
  }
  const std::string lower = base::ascii_lower(name);
  if (auto named = lookup(kNamedKeys, lower)) return std::string(*named);
  if (auto f = function_key(lower)) return f;
  if (is_keysym_name(name)) return std::string(name);
  return std::nullopt;
}

std::optional<std::string> x_chord(std::string_view keys) {
  std::string chord;
  for (;;) {
    const std::size_t comma = keys.find(',');
    const std::string_view part = keys.substr(0, comma);
    if (part.empty()) return std::nullopt;
    std::optional<std::string> key;
    if (auto modifier = lookup(kModifiers, base::ascii_lower(part))) key = std::string(*modifier);
    else key = x_key(part);
    if (!key) return std::nullopt;
    if (!chord.empty()) chord += '+';
    chord += *key;
    if (comma == std::string_view::npos) return chord;
    keys.remove_prefix(comma + 1);
  }
}

}  // namespace nuvex::mcp_servers::computercontroller
