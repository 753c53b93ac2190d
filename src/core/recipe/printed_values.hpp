#pragma once

// Values printed into recipe text stay text. A recipe renders with a token
// printed in place of each value (`record` serves as the engine's finalize
// hook); the rendered text is read as YAML with only the tokens in it, so
// every key, list and mapping is the recipe's own, and each token is then
// replaced by its value inside the scalar that holds it. A value with line
// breaks or YAML syntax therefore adds nothing to the recipe, however it is
// written, nor does one that reaches the text through a filter's argument.
//
// Text the recipe builds (a macro's output, a set or filter block) reads
// with its values in place (`reveal` serves as the engine's reveal hook),
// so filters and tests over it see the values, not the tokens. What such a
// filter gives is one value of its own, unless it treated the values as it
// treated the text around them (`indent` of single lines, say), when the
// recipe's own text in it keeps its structure.
//
// Where a value did fit its place, the text is what reading the value in
// that place gives: in a block scalar (`|`, `>`) each further line of a value
// indented at least as deep as the block loses the block's indentation (as a
// value printed through `indent` expects), and the block's chomping applies
// to the end; in a plain scalar white space around the whole text is
// dropped and the text resolves as a plain scalar does (digits stay a
// number). A quoted scalar takes the value as it is, escapes and quotes
// included. A further line that is less indented than its block is kept as
// it is, where it used to end the block. A value printed where no scalar
// is (in a comment) is dropped.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/yaml_tree.hpp"

namespace nuvex::recipe {

class PrintedValues {
 public:
  PrintedValues();

  // The token printed in place of `text`. Fails once the values printed in
  // one render exceed the engine's bound on rendered text.
  base::Result<std::string> record(std::string text);

  // `printed` with each token replaced by its value, as the engine's reveal
  // hook: what filters and tests over the text the recipe built read. Fails
  // past the engine's bound on rendered text.
  base::Result<std::string> reveal(std::string_view printed) const;

  // The rendered text read as YAML, every token replaced by its value. A
  // YAML error is the reader's; a token a filter cut or changed after it was
  // printed fails rather than print a stray token (the engine keeps the
  // filters that do from printing tokens, so only a fault of its own could).
  base::Result<base::YamlNode> place(std::string_view rendered) const;

 private:
  std::size_t revealed_size(std::string_view printed) const;

  std::string nonce_;
  std::vector<std::string> texts_;
  std::size_t recorded_bytes_ = 0;
};

}  // namespace nuvex::recipe
