#include "core/recipe/recipe_params.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace nuvex::recipe {

// Only the names a template reads matter here, so the blocks are scanned
// lexically instead of being compiled by a template engine.
namespace {

using Names = std::set<std::string, std::less<>>;

constexpr std::array<std::string_view, 39> kKeywords = {
    "and",      "or",      "not",     "in",      "is",     "if",       "else",    "elif",    "endif",     "for",
    "endfor",   "true",    "false",   "none",    "True",   "False",    "None",    "set",     "endset",    "block",
    "endblock", "extends", "include", "import",  "from",   "as",       "with",    "endwith", "without",   "context",
    "ignore",   "missing", "macro",   "endmacro", "call",  "endcall",  "filter",  "endfilter", "recursive"};

// Keywords whose next word names a block, macro, filter or test.
bool names_next_word(std::string_view keyword) {
  return keyword == "is" || keyword == "block" || keyword == "endblock" || keyword == "macro" || keyword == "filter";
}

// Inside an expression ("{{ }}") only these are not names: a variable may
// well be called "context" or "filter".
constexpr std::array<std::string_view, 13> kExpressionKeywords = {
    "and", "or", "not", "in", "is", "if", "else", "true", "false", "none", "True", "False", "None"};

bool is_keyword(std::string_view word, bool statement) {
  if (statement) return std::ranges::find(kKeywords, word) != kKeywords.end();
  return std::ranges::find(kExpressionKeywords, word) != kExpressionKeywords.end();
}

bool is_identifier_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The names one block's code reads. Attribute names (after "."), filter and
// test names (after "|", "filter", "is [not]"), block and macro names and
// keyword-argument names are not variables. Names the block itself binds
// (loop targets, set) are still counted: keeping one parameter too many is
// harmless, dropping one the recipe uses breaks it.
void collect_block_names(std::string_view code, bool statement, Names& names) {
  char previous = ' ';
  bool next_is_name = false;  // the word that follows names something else
  std::size_t i = 0;
  while (i < code.size()) {
    char c = code[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      for (++i; i < code.size() && code[i] != c; ++i) {
        if (code[i] == '\\') ++i;
      }
      ++i;
      previous = c;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      while (i < code.size() && (is_identifier_char(code[i]) || code[i] == '.')) ++i;
      previous = '0';
      continue;
    }
    if (!is_identifier_start(c)) {
      previous = c;
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < code.size() && is_identifier_char(code[i])) ++i;
    std::string_view word = code.substr(start, i - start);
    if (is_keyword(word, statement) && previous != '.') {
      if (names_next_word(word)) {
        next_is_name = true;
      } else if (word != "not") {
        next_is_name = false;
      }
      previous = ' ';
      continue;
    }
    std::size_t after = code.find_first_not_of(" \t\r\n", i);
    bool keyword_argument =
        after != std::string_view::npos && code[after] == '=' && (after + 1 == code.size() || code[after + 1] != '=');
    if (!next_is_name && previous != '.' && previous != '|' && !keyword_argument) names.emplace(word);
    next_is_name = false;
    previous = 'a';
  }
}

// Adds the names the blocks of `text` read; false when a block is not closed,
// which makes the text no template at all.
bool collect_text_names(std::string_view text, Names& names) {
  std::size_t pos = 0;
  while ((pos = text.find('{', pos)) != std::string_view::npos) {
    if (pos + 1 >= text.size()) break;
    char kind = text[pos + 1];
    if (kind != '{' && kind != '%' && kind != '#') {
      ++pos;
      continue;
    }
    std::string_view closing = kind == '{' ? "}}" : kind == '%' ? "%}" : "#}";
    std::size_t end = text.find(closing, pos + 2);
    if (end == std::string_view::npos) return false;
    std::string_view code = text.substr(pos + 2, end - pos - 2);
    pos = end + 2;
    if (kind == '#') continue;
    // Whitespace control markers ("{%-", "-%}") are not code.
    if (!code.empty() && (code.front() == '-' || code.front() == '+')) code.remove_prefix(1);
    if (!code.empty() && (code.back() == '-' || code.back() == '+')) code.remove_suffix(1);
    if (kind == '%') {
      std::size_t first = code.find_first_not_of(" \t\r\n");
      std::size_t last = code.find_last_not_of(" \t\r\n");
      if (first != std::string_view::npos && code.substr(first, last + 1 - first) == "raw") {
        // Text inside a raw section is printed as written.
        std::size_t endraw = text.find("endraw", pos);
        if (endraw == std::string_view::npos) return false;
        std::size_t close = text.find("%}", endraw);
        if (close == std::string_view::npos) return false;
        pos = close + 2;
        continue;
      }
    }
    collect_block_names(code, kind == '%', names);
  }
  return true;
}

bool collect_value_names(const Json& value, Names& names) {
  if (value.is_string()) return collect_text_names(value.get_ref<const std::string&>(), names);
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (!collect_value_names(item, names)) return false;
    }
  }
  return true;
}

}  // namespace

Json strip_unreferenced_parameters(Json recipe) {
  if (!recipe.is_object()) return recipe;
  auto parameters = recipe.find("parameters");
  if (parameters == recipe.end()) return recipe;
  if (parameters->is_null()) {
    recipe.erase(parameters);
    return recipe;
  }
  if (!parameters->is_array()) return recipe;

  Names names;
  for (const auto& [key, value] : recipe.items()) {
    if (key != "parameters" && !collect_value_names(value, names)) return recipe;
  }
  names.erase("recipe_dir");

  Json kept = Json::array();
  for (auto& parameter : *parameters) {
    auto key = parameter.is_object() ? parameter.find("key") : parameter.end();
    if (key != parameter.end() && key->is_string() && names.contains(key->get_ref<const std::string&>())) {
      kept.push_back(std::move(parameter));
    }
  }
  if (kept.empty()) {
    recipe.erase("parameters");
  } else {
    *parameters = std::move(kept);
  }
  return recipe;
}

}  // namespace nuvex::recipe
