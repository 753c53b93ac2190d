#include "syntax/language.hpp"

#include <tree_sitter/api.h>

#include <array>

#include <fmt/format.h>

extern "C" {
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_tsx();
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_javascript();
const TSLanguage* tree_sitter_go();
const TSLanguage* tree_sitter_java();
const TSLanguage* tree_sitter_kotlin();
const TSLanguage* tree_sitter_swift();
const TSLanguage* tree_sitter_ruby();
}

namespace nuvex::syntax {
namespace {

struct Entry {
  std::string_view name;
  const TSLanguage* (*grammar)();
};

constexpr std::array kLanguages{
    Entry{"typescript", tree_sitter_typescript},
    Entry{"tsx", tree_sitter_tsx},
    Entry{"rust", tree_sitter_rust},
    Entry{"python", tree_sitter_python},
    Entry{"javascript", tree_sitter_javascript},
    Entry{"go", tree_sitter_go},
    Entry{"java", tree_sitter_java},
    Entry{"kotlin", tree_sitter_kotlin},
    Entry{"swift", tree_sitter_swift},
    Entry{"ruby", tree_sitter_ruby},
};

constexpr std::array<std::string_view, kLanguages.size()> kNames = [] {
  std::array<std::string_view, kLanguages.size()> names{};
  for (std::size_t i = 0; i < kLanguages.size(); ++i) names[i] = kLanguages[i].name;
  return names;
}();

}  // namespace

base::Result<Language> Language::named(std::string_view name) {
  for (const auto& entry : kLanguages)
    if (entry.name == name) return Language(entry.name, entry.grammar());
  return base::fail(fmt::format("unknown language `{}`, expected one of {}", name, fmt::join(kNames, ", ")));
}

std::span<const std::string_view> language_names() { return kNames; }

}  // namespace nuvex::syntax
