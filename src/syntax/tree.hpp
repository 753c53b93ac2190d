#pragma once

// Parsing source text into a syntax tree.
//
// A parse never fails on bad syntax: the tree holds ERROR and missing nodes
// where the text does not fit the grammar (`Node::has_error`). It fails when
// it runs past its time-out, which bounds the work on hostile or huge input.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "syntax/language.hpp"
#include "syntax/node.hpp"

namespace nuvex::syntax {

// Owns a parsed tree and the source it was parsed from; nodes taken from it
// are valid while it lives (moving the tree keeps them valid). Read a tree
// from one thread at a time.
class Tree {
 public:
  Tree(Tree&&) noexcept;
  Tree& operator=(Tree&&) noexcept;
  ~Tree();

  Node root() const;
  const Language& language() const;
  std::string_view source() const;

 private:
  friend base::Result<Tree> parse(const Language&, std::string, std::chrono::milliseconds);
  struct Impl;
  explicit Tree(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Parses `source` (UTF-8) as `language`. Fails with "parse timed out after N
// ms" when the parse takes longer than `timeout`, which must be positive.
base::Result<Tree> parse(const Language& language, std::string source, std::chrono::milliseconds timeout);

}  // namespace nuvex::syntax
