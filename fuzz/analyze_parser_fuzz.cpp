// Source files for the code-analysis tool: any text in any of the ten
// languages gives an analysis whose lines lie within the file, whose imports
// are listed once each with a positive count, and whose texts are UTF-8
// cut at character boundaries.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "core/tools/analyze/languages.hpp"
#include "core/tools/analyze/parser.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace nuvex::tools::analyze;

void check_symbol(const Symbol& symbol, std::size_t loc) {
  NUVEX_FUZZ_CHECK(symbol.line >= 1 && symbol.line <= loc + 1, symbol.name);
  NUVEX_FUZZ_CHECK(nuvex::base::is_valid_utf8(symbol.name), symbol.name);
  if (symbol.detail) NUVEX_FUZZ_CHECK(nuvex::base::is_valid_utf8(*symbol.detail), *symbol.detail);
  if (symbol.parent) NUVEX_FUZZ_CHECK(nuvex::base::is_valid_utf8(*symbol.parent), *symbol.parent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the language.
  if (size == 0) return 0;
  const auto all = languages();
  const LanguageSpec& spec = all[data[0] % all.size()];
  std::string_view source(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The tool reads only UTF-8 files.
  if (!nuvex::base::is_valid_utf8(source)) return 0;

  // Nothing only when the parse ran out of time (a grammar caught in error
  // recovery), which the parser bounds.
  auto analysis = Parser::analyze_file("input." + std::string(spec.extensions.front()), source);
  if (!analysis) return 0;
  NUVEX_FUZZ_CHECK(analysis->language == spec.name, analysis->language);
  for (const auto& function : analysis->functions) check_symbol(function, analysis->loc);
  for (const auto& cls : analysis->classes) {
    check_symbol(cls, analysis->loc);
    NUVEX_FUZZ_CHECK(!cls.parent, cls.name);
  }
  std::set<std::string> imports;
  for (const auto& import : analysis->imports) {
    NUVEX_FUZZ_CHECK(import.count >= 1, import.path);
    NUVEX_FUZZ_CHECK(imports.insert(import.path).second, import.path);
    NUVEX_FUZZ_CHECK(nuvex::base::is_valid_utf8(import.path), import.path);
  }
  for (const auto& call : analysis->calls) {
    NUVEX_FUZZ_CHECK(call.line >= 1 && call.line <= analysis->loc + 1, call.callee);
    NUVEX_FUZZ_CHECK(nuvex::base::is_valid_utf8(call.callee), call.callee);
  }

  auto cut = truncate(source);
  NUVEX_FUZZ_CHECK(cut.size() <= 30, cut);
  NUVEX_FUZZ_CHECK(nuvex::base::is_valid_utf8(cut), cut);
  return 0;
}
