#include "syntax/node.hpp"

#include <tree_sitter/api.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>
#include <memory>

namespace nuvex::syntax {
namespace {

static_assert(sizeof(Node::Raw) == sizeof(TSNode) && alignof(Node::Raw) == alignof(TSNode));

TSNode ts(const Node::Raw& raw) { return std::bit_cast<TSNode>(raw); }
Node::Raw raw_of(TSNode node) { return std::bit_cast<Node::Raw>(node); }

// The runtime's symbol for ERROR nodes (ts_builtin_sym_error in
// tree_sitter/parser.h, which is for grammars, not for users of the API).
constexpr TSSymbol kErrorSymbol = std::numeric_limits<TSSymbol>::max();

}  // namespace

std::string_view Node::kind() const { return ts_node_type(ts(raw_)); }
bool Node::is_named() const { return ts_node_is_named(ts(raw_)); }
bool Node::is_error() const { return ts_node_symbol(ts(raw_)) == kErrorSymbol; }
bool Node::is_missing() const { return ts_node_is_missing(ts(raw_)); }
bool Node::has_error() const { return ts_node_has_error(ts(raw_)); }

std::uint32_t Node::start_byte() const { return ts_node_start_byte(ts(raw_)); }
std::uint32_t Node::end_byte() const { return ts_node_end_byte(ts(raw_)); }

Point Node::start_point() const {
  auto p = ts_node_start_point(ts(raw_));
  return {p.row, p.column};
}

Point Node::end_point() const {
  auto p = ts_node_end_point(ts(raw_));
  return {p.row, p.column};
}

std::string_view Node::text() const {
  // A missing node may sit past the end of a source cut short.
  auto begin = std::min<std::size_t>(start_byte(), source_.size());
  auto end = std::min<std::size_t>(end_byte(), source_.size());
  return source_.substr(begin, end - begin);
}

std::uint32_t Node::child_count() const { return ts_node_child_count(ts(raw_)); }
std::uint32_t Node::named_child_count() const { return ts_node_named_child_count(ts(raw_)); }

std::optional<Node> Node::wrap(Raw raw) const {
  if (ts_node_is_null(ts(raw))) return std::nullopt;
  return Node(raw, source_);
}

std::optional<Node> Node::child(std::uint32_t index) const { return wrap(raw_of(ts_node_child(ts(raw_), index))); }

std::optional<Node> Node::parent() const { return wrap(raw_of(ts_node_parent(ts(raw_)))); }

std::vector<Node> Node::ancestors() const {
  TSNode self = ts(raw_);
  TSNode root = ts_tree_root_node(self.tree);
  std::vector<Node> chain;
  if (ts_node_eq(root, self)) return chain;

  // One descent from the root: at each level, the child that holds this
  // node's range, looked for from the first child that reaches its first
  // byte. Zero-width nodes can make that ambiguous; if the descent misses
  // the node, the slower walk up decides.
  auto start = ts_node_start_byte(self);
  auto end = ts_node_end_byte(self);
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  chain.emplace_back(raw_of(root), source_);
  bool found = false;
  bool descended = true;
  while (!found && descended && ts_tree_cursor_goto_first_child_for_byte(&cursor, start) >= 0) {
    descended = false;
    do {
      TSNode child = ts_tree_cursor_current_node(&cursor);
      if (ts_node_eq(child, self)) {
        found = true;
        break;
      }
      if (ts_node_start_byte(child) > start) break;
      if (ts_node_end_byte(child) >= end) {
        chain.emplace_back(raw_of(child), source_);
        descended = true;
        break;
      }
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);

  if (!found) {
    chain.clear();
    for (auto node = parent(); node; node = node->parent()) chain.push_back(*node);
    return chain;
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

std::optional<Node> Node::named_child(std::uint32_t index) const {
  return wrap(raw_of(ts_node_named_child(ts(raw_), index)));
}

std::vector<Node> Node::children() const {
  std::vector<Node> out;
  out.reserve(child_count());
  // A cursor walks the siblings in one pass; ts_node_child(i) starts over from
  // the first child each time.
  TSTreeCursor cursor = ts_tree_cursor_new(ts(raw_));
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do out.emplace_back(raw_of(ts_tree_cursor_current_node(&cursor)), source_);
    while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

std::vector<Node> Node::named_children() const {
  std::vector<Node> out;
  out.reserve(named_child_count());
  for (const Node& node : children())
    if (node.is_named()) out.push_back(node);
  return out;
}

std::optional<Node> Node::child_by_field(std::string_view field) const {
  return wrap(raw_of(ts_node_child_by_field_name(ts(raw_), field.data(), static_cast<std::uint32_t>(field.size()))));
}

std::string Node::to_sexp() const {
  std::unique_ptr<char, decltype(&std::free)> sexp(ts_node_string(ts(raw_)), &std::free);
  return sexp ? std::string(sexp.get()) : std::string();
}

bool operator==(const Node& a, const Node& b) { return ts_node_eq(ts(a.raw_), ts(b.raw_)); }

}  // namespace nuvex::syntax
