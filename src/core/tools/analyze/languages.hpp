#pragma once

// The languages the source parser reads: for each, its file extensions, its
// grammar, the four tree-sitter queries that find functions, classes,
// imports and calls, and the node kinds that mark definitions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "syntax/language.hpp"
#include "syntax/query.hpp"

namespace nuvex::tools::analyze {

struct LanguageSpec {
  // As shown in output: "rust", "python", ...
  std::string_view name;
  // Without the dot; compared case-sensitively.
  std::span<const std::string_view> extensions;
  // The syntax library's name for the grammar.
  std::string_view grammar;
  // Query sources. Captures named `name` (imports: `path`) are the ones read.
  std::string_view function_query;
  std::string_view class_query;
  std::string_view import_query;
  std::string_view call_query;
  // Definitions of functions, to find the caller of a call, with the kinds
  // of node that name them.
  std::span<const std::string_view> function_kinds;
  std::span<const std::string_view> name_kinds;
  // Class-like definitions, to find the class a function belongs to.
  std::span<const std::string_view> class_kinds;
};

// The ten languages, in a fixed order.
std::span<const LanguageSpec> languages();

// The language whose extensions hold `extension` exactly; nullptr for none.
const LanguageSpec* lang_for_ext(std::string_view extension);

// What a query pattern finds.
enum class Category : std::uint8_t { functions, classes, imports, calls };
inline constexpr std::size_t kCategories = 4;

// A language's grammar and its four queries, compiled once per process on
// first use and shared by every thread. The four are compiled as one query,
// so that a file's tree is walked once, and each pattern knows its
// category. A category whose query does not compile holds its error and is
// left out; it then finds nothing, and the others still work.
struct CompiledLanguage {
  base::Result<syntax::Language> grammar;
  // Absent when no category compiled.
  std::optional<syntax::Query> query;
  // By pattern index of `query`.
  std::vector<Category> pattern_category;
  // By category: the compile error, if any.
  std::array<std::optional<base::Error>, kCategories> errors;

  bool has(Category category) const { return !errors[static_cast<std::size_t>(category)]; }
};

// `spec` must be an entry of `languages()`.
const CompiledLanguage& compiled(const LanguageSpec& spec);

// Compiles `spec` afresh; what `compiled` does once per language.
CompiledLanguage compile_language(const LanguageSpec& spec);

}  // namespace nuvex::tools::analyze
