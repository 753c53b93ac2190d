#pragma once

// The languages the syntax library parses, each a tree-sitter grammar compiled
// into it, looked up by name.

#include <span>
#include <string_view>

#include "base/error.hpp"

struct TSLanguage;

namespace nuvex::syntax {

class Language {
 public:
  // "typescript", "tsx", "rust", "python", "javascript", "go", "java",
  // "kotlin", "swift" or "ruby"; anything else is an error naming the known
  // ones.
  static base::Result<Language> named(std::string_view name);

  std::string_view name() const { return name_; }
  // The grammar, for the C API in this library's sources.
  const TSLanguage* ts() const { return ts_; }

  friend bool operator==(const Language& a, const Language& b) { return a.ts_ == b.ts_; }

 private:
  Language(std::string_view name, const TSLanguage* ts) : name_(name), ts_(ts) {}
  std::string_view name_;
  const TSLanguage* ts_;
};

// The names `Language::named` knows, in a fixed order.
std::span<const std::string_view> language_names();

}  // namespace nuvex::syntax
