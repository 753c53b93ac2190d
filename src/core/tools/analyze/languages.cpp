#include "core/tools/analyze/languages.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace nuvex::tools::analyze {
namespace {

using Kinds = std::string_view;

// ---- rust ----
constexpr std::array<Kinds, 1> kRustExtensions{"rs"};
constexpr std::string_view kRustFunctions = R"((function_item name: (identifier) @name))";
constexpr std::string_view kRustClasses = R"(
(impl_item type: (type_identifier) @name)
(struct_item name: (type_identifier) @name)
(trait_item name: (type_identifier) @name)
(enum_item name: (type_identifier) @name))";
constexpr std::string_view kRustImports = R"((use_declaration) @path)";
constexpr std::string_view kRustCalls = R"(
(call_expression function: (identifier) @name)
(call_expression function: (field_expression field: (field_identifier) @name))
(call_expression function: (scoped_identifier) @name)
(macro_invocation macro: (identifier) @name))";
constexpr std::array<Kinds, 1> kRustFunctionKinds{"function_item"};
constexpr std::array<Kinds, 1> kRustNameKinds{"identifier"};
constexpr std::array<Kinds, 4> kRustClassKinds{"impl_item", "struct_item", "trait_item", "enum_item"};

// ---- python ----
constexpr std::array<Kinds, 2> kPythonExtensions{"py", "pyi"};
constexpr std::string_view kPythonFunctions = R"((function_definition name: (identifier) @name))";
constexpr std::string_view kPythonClasses = R"((class_definition name: (identifier) @name))";
constexpr std::string_view kPythonImports = R"(
(import_statement) @path
(import_from_statement) @path)";
constexpr std::string_view kPythonCalls = R"(
(call function: (identifier) @name)
(call function: (attribute attribute: (identifier) @name))
(decorator (identifier) @name)
(decorator (attribute attribute: (identifier) @name)))";
constexpr std::array<Kinds, 1> kPythonFunctionKinds{"function_definition"};
constexpr std::array<Kinds, 1> kPythonNameKinds{"identifier"};
constexpr std::array<Kinds, 1> kPythonClassKinds{"class_definition"};

// ---- javascript, typescript, tsx ----
constexpr std::array<Kinds, 4> kJavascriptExtensions{"js", "jsx", "mjs", "cjs"};
constexpr std::array<Kinds, 1> kTypescriptExtensions{"ts"};
constexpr std::array<Kinds, 1> kTsxExtensions{"tsx"};
constexpr std::string_view kJavascriptFunctions = R"(
(function_declaration name: (identifier) @name)
(generator_function_declaration name: (identifier) @name)
(method_definition name: (property_identifier) @name)
(lexical_declaration (variable_declarator name: (identifier) @name value: (arrow_function))))";
constexpr std::string_view kJavascriptClasses = R"((class_declaration name: (identifier) @name))";
constexpr std::string_view kTypescriptClasses = R"(
(class_declaration name: (type_identifier) @name)
(interface_declaration name: (type_identifier) @name))";
constexpr std::string_view kJavascriptImports = R"((import_statement) @path)";
constexpr std::string_view kJavascriptCalls = R"(
(call_expression function: (identifier) @name)
(call_expression function: (member_expression property: (property_identifier) @name))
(new_expression constructor: (identifier) @name))";
constexpr std::array<Kinds, 4> kJavascriptFunctionKinds{"function_declaration", "generator_function_declaration",
                                                        "method_definition", "variable_declarator"};
constexpr std::array<Kinds, 2> kJavascriptNameKinds{"identifier", "property_identifier"};
constexpr std::array<Kinds, 1> kJavascriptClassKinds{"class_declaration"};
constexpr std::array<Kinds, 2> kTypescriptClassKinds{"class_declaration", "interface_declaration"};

// ---- go ----
constexpr std::array<Kinds, 1> kGoExtensions{"go"};
constexpr std::string_view kGoFunctions = R"(
(function_declaration name: (identifier) @name)
(method_declaration name: (field_identifier) @name))";
constexpr std::string_view kGoClasses = R"((type_declaration (type_spec name: (type_identifier) @name)))";
constexpr std::string_view kGoImports = R"((import_declaration) @path)";
constexpr std::string_view kGoCalls = R"(
(call_expression function: (identifier) @name)
(call_expression function: (selector_expression field: (field_identifier) @name)))";
constexpr std::array<Kinds, 2> kGoFunctionKinds{"function_declaration", "method_declaration"};
constexpr std::array<Kinds, 2> kGoNameKinds{"identifier", "field_identifier"};
constexpr std::array<Kinds, 2> kGoClassKinds{"type_declaration", "method_declaration"};

// ---- java ----
constexpr std::array<Kinds, 1> kJavaExtensions{"java"};
constexpr std::string_view kJavaFunctions = R"(
(method_declaration name: (identifier) @name)
(constructor_declaration name: (identifier) @name))";
constexpr std::string_view kJavaClasses = R"(
(class_declaration name: (identifier) @name)
(interface_declaration name: (identifier) @name)
(enum_declaration name: (identifier) @name))";
constexpr std::string_view kJavaImports = R"((import_declaration) @path)";
constexpr std::string_view kJavaCalls = R"(
(method_invocation name: (identifier) @name)
(object_creation_expression type: (type_identifier) @name))";
constexpr std::array<Kinds, 2> kJavaFunctionKinds{"method_declaration", "constructor_declaration"};
constexpr std::array<Kinds, 1> kJavaNameKinds{"identifier"};
constexpr std::array<Kinds, 3> kJavaClassKinds{"class_declaration", "interface_declaration", "enum_declaration"};

// ---- kotlin ----
constexpr std::array<Kinds, 2> kKotlinExtensions{"kt", "kts"};
constexpr std::string_view kKotlinFunctions = R"((function_declaration name: (identifier) @name))";
constexpr std::string_view kKotlinClasses = R"(
(class_declaration name: (identifier) @name)
(object_declaration name: (identifier) @name))";
constexpr std::string_view kKotlinImports = R"((import) @path)";
constexpr std::string_view kKotlinCalls = R"(
(call_expression (identifier) @name)
(call_expression (navigation_expression (identifier) @name)))";
constexpr std::array<Kinds, 1> kKotlinFunctionKinds{"function_declaration"};
constexpr std::array<Kinds, 1> kKotlinNameKinds{"identifier"};
constexpr std::array<Kinds, 2> kKotlinClassKinds{"class_declaration", "object_declaration"};

// ---- swift ----
constexpr std::array<Kinds, 1> kSwiftExtensions{"swift"};
constexpr std::string_view kSwiftFunctions = R"((function_declaration name: (simple_identifier) @name))";
// In this grammar a protocol's name is always a plain type_identifier, so a
// pattern with a user_type there is impossible and would fail the whole
// query; protocols have only the one pattern.
constexpr std::string_view kSwiftClasses = R"(
(class_declaration name: (type_identifier) @name)
(class_declaration name: (user_type (type_identifier) @name))
(protocol_declaration name: (type_identifier) @name))";
constexpr std::string_view kSwiftImports = R"((import_declaration) @path)";
constexpr std::string_view kSwiftCalls = R"(
(call_expression (simple_identifier) @name)
(call_expression (navigation_expression suffix: (navigation_suffix suffix: (simple_identifier) @name)))
(constructor_expression (user_type (type_identifier) @name)))";
constexpr std::array<Kinds, 3> kSwiftFunctionKinds{"function_declaration", "init_declaration", "deinit_declaration"};
constexpr std::array<Kinds, 1> kSwiftNameKinds{"simple_identifier"};
constexpr std::array<Kinds, 2> kSwiftClassKinds{"class_declaration", "protocol_declaration"};

// ---- ruby ----
constexpr std::array<Kinds, 3> kRubyExtensions{"rb", "rake", "gemspec"};
constexpr std::string_view kRubyFunctions = R"(
(method name: (identifier) @name)
(singleton_method name: (identifier) @name))";
constexpr std::string_view kRubyClasses = R"(
(class name: (constant) @name)
(module name: (constant) @name))";
constexpr std::string_view kRubyImports = R"(
((call method: (identifier) @_method) @path
 (#match? @_method "^(require|require_relative|load)$")))";
constexpr std::string_view kRubyCalls = R"(
(call method: (identifier) @name)
(call receiver: (constant) @name))";
constexpr std::array<Kinds, 2> kRubyFunctionKinds{"method", "singleton_method"};
constexpr std::array<Kinds, 1> kRubyNameKinds{"identifier"};
constexpr std::array<Kinds, 2> kRubyClassKinds{"class", "module"};

constexpr std::array kLanguages{
    LanguageSpec{"rust", kRustExtensions, "rust", kRustFunctions, kRustClasses, kRustImports, kRustCalls,
                 kRustFunctionKinds, kRustNameKinds, kRustClassKinds},
    LanguageSpec{"python", kPythonExtensions, "python", kPythonFunctions, kPythonClasses, kPythonImports, kPythonCalls,
                 kPythonFunctionKinds, kPythonNameKinds, kPythonClassKinds},
    LanguageSpec{"javascript", kJavascriptExtensions, "javascript", kJavascriptFunctions, kJavascriptClasses,
                 kJavascriptImports, kJavascriptCalls, kJavascriptFunctionKinds, kJavascriptNameKinds,
                 kJavascriptClassKinds},
    LanguageSpec{"typescript", kTypescriptExtensions, "typescript", kJavascriptFunctions, kTypescriptClasses,
                 kJavascriptImports, kJavascriptCalls, kJavascriptFunctionKinds, kJavascriptNameKinds,
                 kTypescriptClassKinds},
    LanguageSpec{"tsx", kTsxExtensions, "tsx", kJavascriptFunctions, kTypescriptClasses, kJavascriptImports,
                 kJavascriptCalls, kJavascriptFunctionKinds, kJavascriptNameKinds, kTypescriptClassKinds},
    LanguageSpec{"go", kGoExtensions, "go", kGoFunctions, kGoClasses, kGoImports, kGoCalls, kGoFunctionKinds,
                 kGoNameKinds, kGoClassKinds},
    LanguageSpec{"java", kJavaExtensions, "java", kJavaFunctions, kJavaClasses, kJavaImports, kJavaCalls,
                 kJavaFunctionKinds, kJavaNameKinds, kJavaClassKinds},
    LanguageSpec{"kotlin", kKotlinExtensions, "kotlin", kKotlinFunctions, kKotlinClasses, kKotlinImports, kKotlinCalls,
                 kKotlinFunctionKinds, kKotlinNameKinds, kKotlinClassKinds},
    LanguageSpec{"swift", kSwiftExtensions, "swift", kSwiftFunctions, kSwiftClasses, kSwiftImports, kSwiftCalls,
                 kSwiftFunctionKinds, kSwiftNameKinds, kSwiftClassKinds},
    LanguageSpec{"ruby", kRubyExtensions, "ruby", kRubyFunctions, kRubyClasses, kRubyImports, kRubyCalls,
                 kRubyFunctionKinds, kRubyNameKinds, kRubyClassKinds},
};

}  // namespace

// The categories' texts as one query; on failure, the categories that do not
// compile on their own are found and left out.
CompiledLanguage compile_language(const LanguageSpec& spec) {
  const std::array<std::string_view, kCategories> texts{spec.function_query, spec.class_query, spec.import_query,
                                                        spec.call_query};
  CompiledLanguage out{
      .grammar = syntax::Language::named(spec.grammar), .query = {}, .pattern_category = {}, .errors = {}};
  if (!out.grammar) {
    out.errors.fill(out.grammar.error());
    return out;
  }

  auto combine = [&] {
    // Each text on lines of its own; `ends` marks where each category stops.
    std::string source;
    std::array<std::size_t, kCategories> ends{};
    for (std::size_t i = 0; i < kCategories; ++i) {
      if (!out.errors[i]) {
        source += texts[i];
        source += '\n';
      }
      ends[i] = source.size();
    }
    return std::pair{source, ends};
  };

  auto [source, ends] = combine();
  auto query = syntax::Query::compile(*out.grammar, source);
  if (!query) {
    for (std::size_t i = 0; i < kCategories; ++i)
      if (auto alone = syntax::Query::compile(*out.grammar, texts[i]); !alone) out.errors[i] = alone.error();
    std::tie(source, ends) = combine();
    query = syntax::Query::compile(*out.grammar, source);
    if (!query) return out;
  }
  for (std::uint32_t pattern = 0; pattern < query->pattern_count(); ++pattern) {
    auto start = query->pattern_start(pattern);
    auto category = static_cast<std::size_t>(std::ranges::upper_bound(ends, start) - ends.begin());
    out.pattern_category.push_back(static_cast<Category>(std::min(category, kCategories - 1)));
  }
  out.query = std::move(*query);
  return out;
}

std::span<const LanguageSpec> languages() { return kLanguages; }

const LanguageSpec* lang_for_ext(std::string_view extension) {
  for (const auto& spec : kLanguages)
    for (auto known : spec.extensions)
      if (known == extension) return &spec;
  return nullptr;
}

const CompiledLanguage& compiled(const LanguageSpec& spec) {
  // Each language is compiled on its first use only: a run over Go files
  // pays nothing for the other nine.
  struct Slot {
    std::once_flag once;
    std::optional<CompiledLanguage> value;
  };
  static std::array<Slot, kLanguages.size()> slots;
  auto index = static_cast<std::size_t>(&spec - kLanguages.data());
  Slot& slot = slots[index];
  std::call_once(slot.once, [&] { slot.value.emplace(compile_language(kLanguages[index])); });
  return *slot.value;
}

}  // namespace nuvex::tools::analyze
