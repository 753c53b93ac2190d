#include "syntax/tree.hpp"

#include <tree_sitter/api.h>

#include <bit>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace nuvex::syntax {

struct Tree::Impl {
  Impl(Language language, std::string source) : language(language), source(std::move(source)) {}
  ~Impl() { ts_tree_delete(tree); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Language language;
  // Nodes view this text; it lives on the heap with the Impl, so moving the
  // Tree moves no bytes under them.
  std::string source;
  TSTree* tree = nullptr;
};

Tree::Tree(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tree::Tree(Tree&&) noexcept = default;
Tree& Tree::operator=(Tree&&) noexcept = default;
Tree::~Tree() = default;

Node Tree::root() const { return Node(std::bit_cast<Node::Raw>(ts_tree_root_node(impl_->tree)), impl_->source); }
const Language& Tree::language() const { return impl_->language; }
std::string_view Tree::source() const { return impl_->source; }

base::Result<Tree> parse(const Language& language, std::string source, std::chrono::milliseconds timeout) {
  // The runtime reads zero as "no limit".
  if (timeout.count() <= 0)
    return base::fail(fmt::format("parse time-out must be positive, got {} ms", timeout.count()));
  if (source.size() > std::numeric_limits<std::uint32_t>::max())
    return base::fail(fmt::format("source of {} bytes is too large to parse (at most 4 GiB)", source.size()));

  std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), &ts_parser_delete);
  if (!ts_parser_set_language(parser.get(), language.ts()))
    return base::fail(fmt::format(
        "the {} grammar has language ABI version {}; this tree-sitter runtime reads versions {} to {}", language.name(),
        ts_language_version(language.ts()), TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION, TREE_SITTER_LANGUAGE_VERSION));
  ts_parser_set_timeout_micros(parser.get(), static_cast<std::uint64_t>(std::chrono::microseconds(timeout).count()));

  auto impl = std::make_unique<Tree::Impl>(language, std::move(source));
  impl->tree = ts_parser_parse_string(parser.get(), nullptr, impl->source.data(),
                                      static_cast<std::uint32_t>(impl->source.size()));
  // With a language set and no cancellation flag, a time-out is the only way
  // to get no tree.
  if (!impl->tree) return base::fail(fmt::format("parse timed out after {} ms", timeout.count()));
  return Tree(std::move(impl));
}

}  // namespace nuvex::syntax
