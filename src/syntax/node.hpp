#pragma once

// A node of a syntax tree: a small value that is valid while its tree lives.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvex::syntax {

// A position in the source: zero-based row, and column in bytes.
struct Point {
  std::uint32_t row = 0;
  std::uint32_t column = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

class Node {
 public:
  // The C library's node value (TSNode) with the same layout, so that its
  // header stays out of this one; node.cpp checks that the two agree.
  struct Raw {
    std::uint32_t context[4];
    const void* id;
    const void* tree;
  };

  Node(Raw raw, std::string_view source) : raw_(raw), source_(source) {}

  // The grammar's name for the node: "class_declaration", "identifier", "(",
  // "ERROR" for text the parser skipped.
  std::string_view kind() const;
  // Named nodes are the grammar's rules; the others are its literal tokens.
  bool is_named() const;
  // Text the parser could not fit in, kept as an "ERROR" node.
  bool is_error() const;
  // A zero-width token the parser put in to recover from an error.
  bool is_missing() const;
  // Whether this node or one below it is an error or missing.
  bool has_error() const;

  std::uint32_t start_byte() const;
  std::uint32_t end_byte() const;
  Point start_point() const;
  Point end_point() const;
  // The source text the node spans.
  std::string_view text() const;

  std::uint32_t child_count() const;
  std::uint32_t named_child_count() const;
  // Nullopt past the end.
  std::optional<Node> child(std::uint32_t index) const;
  std::optional<Node> named_child(std::uint32_t index) const;
  std::vector<Node> children() const;
  std::vector<Node> named_children() const;
  // The node this one lies in; nullopt at the root.
  std::optional<Node> parent() const;
  // Every node this one lies in, nearest first, the root last. Cheaper than
  // repeated parent() calls, each of which searches down from the root.
  std::vector<Node> ancestors() const;
  // The child the grammar calls `field` ("name", "body", ...), if present.
  std::optional<Node> child_by_field(std::string_view field) const;

  // The tree below this node as an S-expression of named nodes, for tests
  // and diagnostics: "(program (expression_statement (identifier)))".
  std::string to_sexp() const;

  const Raw& raw() const { return raw_; }
  // The whole source of the node's tree.
  std::string_view source() const { return source_; }
  // Two nodes are equal when they are the same node of the same tree.
  friend bool operator==(const Node& a, const Node& b);

 private:
  std::optional<Node> wrap(Raw raw) const;
  Raw raw_;
  std::string_view source_;
};

}  // namespace nuvex::syntax
