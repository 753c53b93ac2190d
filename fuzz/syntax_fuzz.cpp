// Source files in the tree-sitter layer: any bytes parse (or time out) into a
// tree whose nodes nest inside their parents and inside the source, and a
// query over it yields only such nodes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "syntax/query.hpp"
#include "syntax/tree.hpp"

namespace {

using namespace nuvex;

void check_tree(const syntax::Node& root, std::size_t source_size) {
  std::vector<syntax::Node> pending{root};
  while (!pending.empty()) {
    syntax::Node node = pending.back();
    pending.pop_back();
    NUVEX_FUZZ_CHECK(node.start_byte() <= node.end_byte(), node.kind());
    NUVEX_FUZZ_CHECK(node.end_byte() <= source_size || node.is_missing(), node.kind());
    NUVEX_FUZZ_CHECK(node.text().size() <= node.end_byte() - node.start_byte(), node.kind());
    std::uint32_t named = 0;
    for (const syntax::Node& child : node.children()) {
      NUVEX_FUZZ_CHECK(child.start_byte() >= node.start_byte() && child.end_byte() <= node.end_byte(), child.kind());
      named += child.is_named() ? 1 : 0;
      pending.push_back(child);
    }
    NUVEX_FUZZ_CHECK(named == node.named_child_count(), node.kind());
  }
}

constexpr std::string_view kQuery = R"(
(ERROR) @error
((identifier) @name (#match? @name "^[A-Z]"))
((method_definition name: (_) @method) (#not-eq? @method "constructor"))
)";

struct Grammar {
  syntax::Language language;
  syntax::Query query;
};

Grammar grammar(std::string_view name) {
  auto language = syntax::Language::named(name);
  NUVEX_FUZZ_CHECK(language.has_value(), language.error().message());
  auto query = syntax::Query::compile(*language, kQuery);
  NUVEX_FUZZ_CHECK(query.has_value(), query.error().full_message());
  return Grammar{*language, std::move(*query)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Grammar grammars[] = {grammar("typescript"), grammar("tsx")};
  // The first byte picks the grammar.
  if (size == 0) return 0;
  const Grammar& g = grammars[data[0] & 1];
  std::string source(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto tree = syntax::parse(g.language, source, std::chrono::milliseconds(200));
  if (!tree) return 0;
  check_tree(tree->root(), source.size());
  for (const syntax::Capture& capture : g.query.captures(tree->root())) {
    NUVEX_FUZZ_CHECK(capture.node.end_byte() <= source.size() || capture.node.is_missing(), capture.name);
    auto text = capture.node.text();
    if (capture.name == "name") NUVEX_FUZZ_CHECK(!text.empty() && text[0] >= 'A' && text[0] <= 'Z', text);
  }
  return 0;
}
