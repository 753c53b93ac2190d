#pragma once

// What configures an Environment: its options and the custom callables.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace nuvex::jinja {

enum class UndefinedMode {
  // An undefined value prints as nothing, iterates as empty and is false;
  // taking an attribute of it, or arithmetic on it, is an error.
  Lenient,
  // Any use but `is defined` and the `default` filter is an error.
  Strict,
  // As Lenient, and what is made of an undefined value (an attribute, an
  // item, a slice, a call of it or of its method, a filter other than
  // `default`, arithmetic or an ordering) is undefined too: a render
  // without the values only walks the template, whatever it does with them.
  Chainable,
};

// What one render may build, since templates come from outside (recipe
// files, prompt overrides): `range()` gives at most kMaxRangeItems items, and
// no text (the output, a captured block, a repeated, joined, concatenated,
// replaced, padded or formatted value) nor list grows past kMaxTextBytes.
// Past either the render stops with an invalid-operation error naming the bound.
inline constexpr std::int64_t kMaxRangeItems = 100'000;
inline constexpr std::size_t kMaxTextBytes = std::size_t{16} << 20;
// Bounds on size alone still let nested loops run for ever (two loops of the
// largest range build nothing), and most renders (a recipe's validation)
// have no deadline. So one render makes at most kMaxLoopIterations loop iterations together
// (passes of `for` loops, and the items `range()` makes and filters, tests
// and `in` walk) and kMaxMacroCalls calls of macros and callers, a call
// costing far more than a pass. Past either the render stops with an
// invalid-operation error ("render too long: at most 10000000 loop
// iterations", "macros called too many times: at most 100000 calls").
inline constexpr std::uint64_t kMaxLoopIterations = 10'000'000;
inline constexpr std::uint64_t kMaxMacroCalls = 100'000;
// Includes, imports, macro calls (a macro calling itself too) and the
// templates an `extends` chain goes through nest at most this deep together,
// so no template runs the renderer out of stack; past it the render stops
// with an invalid-operation error ("macros call each other too deeply").
inline constexpr std::size_t kMaxNesting = 32;

struct Options {
  bool trim_blocks = false;            // drop the first line break after a block or comment tag
  bool lstrip_blocks = false;          // drop spaces and tabs before a block or comment tag at a line's start
  bool keep_trailing_newline = false;  // keep a single line break ending the template
  UndefinedMode undefined = UndefinedMode::Lenient;
  // When set, what each `{{ ... }}` prints is passed through it and its
  // answer printed instead, so a caller can tell printed values from the
  // template's own text. So is what a `{% filter %}` block prints, unless it
  // is the template's own text (below), and so is any part of a `~` with
  // built text that is not.
  //
  // Built text (what a macro, `caller()`, `super()`, a `{% set %}` block or
  // a filter block's body printed) is the template's own text: printed as
  // it is, since what it printed inside passed through here already. A
  // filter over built text, or with a value as an argument, gives the
  // template's own text only when it treats the values as it treats the
  // rest (applied to what this answered, and `reveal` of that, it gives the
  // same as applied to the values); otherwise its result is a value. An
  // error it returns becomes an invalid-operation error where it was
  // called. Called on the rendering thread.
  std::function<base::Result<std::string>(std::string printed)> finalize = nullptr;
  // With `finalize`: the text `printed` stands for, each answer of
  // `finalize` in it replaced by what it was given. Built text reads
  // through it, so filters, tests, comparisons and loops see the values
  // rather than what `finalize` printed for them (without it they see
  // those answers). An error it returns fails the render where the text
  // was built.
  std::function<base::Result<std::string>(std::string_view printed)> reveal = nullptr;
};

// The arguments of a call to a custom filter, test or function.
struct Arguments {
  std::vector<base::Json> positional;
  std::vector<std::pair<std::string, base::Json>> keywords;

  // The positional argument at `index`, else the keyword `name`; null when neither was given.
  const base::Json* get(std::size_t index, std::string_view name) const {
    if (index < positional.size()) return &positional[index];
    for (const auto& [k, v] : keywords)
      if (k == name) return &v;
    return nullptr;
  }
};

// Custom callables. An undefined value reaches them as null (in strict mode
// passing one is an error). An error they return becomes an invalid-operation
// error at the call's place in the template. Templates rendering on several
// threads call them concurrently.
using FilterFn = std::function<base::Result<base::Json>(const base::Json& value, const Arguments& args)>;
using TestFn = std::function<base::Result<bool>(const base::Json& value, const Arguments& args)>;
using FunctionFn = std::function<base::Result<base::Json>(const Arguments& args)>;

}  // namespace nuvex::jinja
