#include "core/tools/analyze/parser.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/file.hpp"
#include "base/utf8.hpp"
#include "core/tools/analyze/languages.hpp"
#include "syntax/tree.hpp"

namespace nuvex::tools::analyze {
namespace {

using syntax::Node;

// How long a file may take to parse: some grammars never finish on some
// short malformed inputs (a 200-byte Swift fragment runs for minutes), so the
// bound grows with the size, far beyond what real sources of that size need
// even on a busy machine: 2 s, and 1 s more per 100 KB.
std::chrono::milliseconds parse_timeout(std::size_t bytes) { return std::chrono::milliseconds(2'000 + bytes / 100); }

bool on_boundary(std::string_view text, std::size_t at) {
  return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// The node's source bytes; empty when they lie outside the source or do not
// begin and end on character boundaries.
std::string_view node_text(const Node& node) {
  auto source = node.source();
  std::size_t begin = node.start_byte();
  std::size_t end = node.end_byte();
  if (begin > end || end > source.size() || !on_boundary(source, begin) || !on_boundary(source, end)) return {};
  return source.substr(begin, end - begin);
}

std::uint32_t line_of(const Node& node) { return node.start_point().row + 1; }

bool contains(std::span<const std::string_view> kinds, std::string_view kind) {
  return std::ranges::find(kinds, kind) != kinds.end();
}

std::optional<Node> find_child_by_kind(const Node& node, std::string_view kind) {
  for (const Node& child : node.children())
    if (child.kind() == kind) return child;
  return std::nullopt;
}

// Depth-first, pre-order, the node itself first.
std::optional<Node> find_descendant_by_kind(const Node& node, std::string_view kind) {
  std::vector<Node> pending{node};
  while (!pending.empty()) {
    Node current = pending.back();
    pending.pop_back();
    if (current.kind() == kind) return current;
    auto children = current.children();
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
  return std::nullopt;
}

std::string_view trim(std::string_view text) { return base::trim_white_space(text); }

std::string_view strip_prefixes(std::string_view text, std::string_view prefix) {
  while (!prefix.empty() && text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

std::string_view strip_quotes(std::string_view text) {
  auto quote = [](char c) { return c == '\'' || c == '"'; };
  while (!text.empty() && quote(text.front())) text.remove_prefix(1);
  while (!text.empty() && quote(text.back())) text.remove_suffix(1);
  return text;
}

// "(a, b)->T" from a definition node: its parameter list (or its argument
// count when the list is long) and its return type.
std::optional<std::string> extract_fn_signature_from_node(const Node& node) {
  auto children = node.children();
  std::optional<Node> params;
  for (std::string_view kind : {"parameters", "formal_parameters", "parameter_list", "function_value_parameters",
                                "method_parameters", "lambda_parameters"}) {
    auto found = std::ranges::find_if(children, [&](const Node& c) { return c.kind() == kind; });
    if (found != children.end()) {
      params = *found;
      break;
    }
  }

  std::string signature = "()";
  if (params) {
    auto text = node_text(*params);
    if (text.size() > 60) signature = "(" + std::to_string(std::ranges::count(text, ',') + 1) + " args)";
    else signature = std::string(text);
  }

  for (std::size_t i = 0; i < children.size(); ++i) {
    const Node& child = children[i];
    auto kind = child.kind();
    if (kind == "type_annotation" || kind == "return_type" || kind == "type") {
      auto text = trim(node_text(child));
      if (text.empty()) break;
      text = strip_prefixes(text, "->");
      while (!text.empty() && text.front() == ':') text.remove_prefix(1);
      text = trim(text);
      if (!text.empty()) signature += "->" + truncate(text);
      break;
    }
    if (node_text(child) == "->") {
      if (i + 1 < children.size()) {
        auto text = trim(node_text(children[i + 1]));
        if (!text.empty()) signature += "->" + truncate(text);
      }
      break;
    }
  }

  if (signature == "()") return std::nullopt;
  return signature;
}

// The text of `node`'s first child of kind `kind`, if any.
std::optional<std::string_view> child_text(const Node& node, std::string_view kind) {
  if (auto child = find_child_by_kind(node, kind)) return node_text(*child);
  return std::nullopt;
}

// The class a definition lies in, from the definition's ancestors, nearest
// first.
std::optional<std::string> find_enclosing_class(std::span<const Node> ancestors, const LanguageSpec& spec) {
  for (const Node& ancestor : ancestors) {
    auto kind = ancestor.kind();
    if (!contains(spec.class_kinds, kind)) continue;

    if (kind == "impl_item") {
      // `impl Trait for Type`: the type after "for"; `impl Type`: the type.
      auto children = ancestor.children();
      auto for_token = std::ranges::find_if(children, [](const Node& c) { return node_text(c) == "for"; });
      if (for_token != children.end()) {
        for (auto it = std::next(for_token); it != children.end(); ++it) {
          auto k = it->kind();
          if (k == "type_identifier" || k == "generic_type" || k == "scoped_type_identifier")
            return std::string(node_text(*it));
        }
      }
      if (auto name = child_text(ancestor, "type_identifier")) return std::string(*name);
      return std::nullopt;
    }
    if (kind == "method_declaration") {
      // A Go method: the type of its receiver.
      auto receiver = find_child_by_kind(ancestor, "parameter_list");
      if (!receiver) return std::nullopt;
      if (auto type = find_descendant_by_kind(*receiver, "type_identifier")) return std::string(node_text(*type));
      return std::nullopt;
    }
    if (kind == "type_declaration") {
      auto spec_node = find_child_by_kind(ancestor, "type_spec");
      if (!spec_node) return std::nullopt;
      if (auto name = child_text(*spec_node, "type_identifier")) return std::string(*name);
      return std::nullopt;
    }
    for (std::string_view name_kind : {"identifier", "type_identifier", "constant", "simple_identifier"})
      if (auto name = child_text(ancestor, name_kind)) return std::string(*name);
    return std::nullopt;
  }
  return std::nullopt;
}

// The text of the first descendant of `node` of kind `first`, else of kind
// `second`; empty when neither exists.
std::string_view descendant_text(const Node& node, std::string_view first, std::string_view second) {
  if (auto found = find_descendant_by_kind(node, first)) return node_text(*found);
  if (auto found = find_descendant_by_kind(node, second)) return node_text(*found);
  return {};
}

std::string_view class_bases(const Node& cls, std::string_view language) {
  if (language == "java") {
    if (auto super = find_child_by_kind(cls, "superclass")) {
      auto text = descendant_text(*super, "type_identifier", "identifier");
      if (!text.empty()) return text;
    }
    if (auto extends = find_child_by_kind(cls, "extends_interfaces"))
      return descendant_text(*extends, "type_identifier", "identifier");
    return {};
  }
  if (language == "ruby") {
    auto super = find_child_by_kind(cls, "superclass");
    if (!super) return {};
    if (auto text = child_text(*super, "scope_resolution")) return *text;
    if (auto text = child_text(*super, "constant")) return *text;
    return {};
  }
  if (language == "swift") {
    auto inheritance = find_child_by_kind(cls, "inheritance_specifier");
    if (!inheritance) return {};
    if (auto user_type = find_descendant_by_kind(*inheritance, "user_type"))
      if (auto type = find_descendant_by_kind(*user_type, "type_identifier")) return node_text(*type);
    if (auto type = find_descendant_by_kind(*inheritance, "type_identifier")) return node_text(*type);
    return {};
  }
  if (language == "python") {
    auto arguments = find_child_by_kind(cls, "argument_list");
    if (!arguments) return {};
    auto text = trim(node_text(*arguments));
    if (text.size() >= 3 && text.front() == '(' && text.back() == ')') return text.substr(1, text.size() - 2);
    return {};
  }
  if (language == "kotlin") {
    auto specifiers = find_child_by_kind(cls, "delegation_specifiers");
    if (!specifiers) return {};
    auto specifier = find_child_by_kind(*specifiers, "delegation_specifier");
    if (!specifier) return {};
    auto user_type = find_child_by_kind(*specifier, "user_type");
    if (!user_type) {
      auto invocation = find_child_by_kind(*specifier, "constructor_invocation");
      if (invocation) user_type = find_child_by_kind(*invocation, "user_type");
    }
    if (!user_type) return {};
    return descendant_text(*user_type, "type_identifier", "identifier");
  }
  if (language == "javascript") {
    auto heritage = find_child_by_kind(cls, "class_heritage");
    if (!heritage) return {};
    for (const Node& child : heritage->children()) {
      auto text = trim(node_text(child));
      if (!text.empty() && text != "extends") return text;
    }
    return {};
  }
  if (language == "typescript" || language == "tsx") {
    if (auto heritage = find_child_by_kind(cls, "class_heritage"))
      if (auto extends = find_child_by_kind(*heritage, "extends_clause")) {
        auto text = descendant_text(*extends, "type_identifier", "identifier");
        if (!text.empty()) return text;
      }
    if (auto extends = find_child_by_kind(cls, "extends_type_clause"))
      return descendant_text(*extends, "type_identifier", "identifier");
    return {};
  }
  return {};
}

// "impl" or "impl Trait" for a Rust impl block; nothing for other items.
std::optional<std::string> rust_impl_bases(const Node& cls) {
  if (cls.kind() != "impl_item") return std::nullopt;
  auto children = cls.children();
  auto for_token = std::ranges::find_if(children, [](const Node& c) { return node_text(c) == "for"; });
  if (for_token == children.end()) return "impl";
  std::optional<Node> trait;
  for (auto it = children.begin(); it != for_token; ++it) {
    auto k = it->kind();
    if (k == "type_identifier" || k == "scoped_type_identifier" || k == "generic_type") trait = *it;
  }
  if (!trait) return std::nullopt;
  return "impl " + std::string(node_text(*trait));
}

std::optional<std::string> class_fields(const Node& cls, std::string_view language) {
  std::optional<Node> body;
  if (language == "java" || language == "kotlin") {
    body = find_descendant_by_kind(cls, "class_body");
  } else if (language == "rust") {
    body = find_descendant_by_kind(cls, "field_declaration_list");
  } else if (language == "go") {
    body = find_descendant_by_kind(cls, "field_declaration_list");
    if (!body) body = find_descendant_by_kind(cls, "struct_type");
  }
  if (!body) return std::nullopt;

  std::vector<std::string_view> names;
  for (const Node& field : body->children()) {
    if (field.kind() != "field_declaration") continue;
    std::optional<std::string_view> name;
    if (auto declarator = find_child_by_kind(field, "variable_declarator"))
      name = child_text(*declarator, "identifier");
    for (std::string_view kind : {"field_identifier", "identifier", "type_identifier"}) {
      if (name) break;
      name = child_text(field, kind);
    }
    if (name) names.push_back(*name);
  }
  if (names.empty()) return std::nullopt;
  if (names.size() > 5) return "{" + std::to_string(names.size()) + "f}";
  std::string out = "{";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    out += names[i];
  }
  return out + "}";
}

std::optional<std::string> class_detail(const Node& cls, std::string_view language) {
  std::optional<std::string> bases;
  if (language == "rust") {
    bases = rust_impl_bases(cls);
  } else if (auto text = class_bases(cls, language); !text.empty()) {
    bases = std::string(text);
  }
  auto fields = class_fields(cls, language);
  if (bases && fields) return "(" + *bases + ") " + *fields;
  if (bases) return "(" + *bases + ")";
  return fields;
}

// A class entry: its name, and a detail from the class node, the name's parent.
Symbol class_symbol(const Node& name, const LanguageSpec& spec) {
  auto cls = name.parent();
  return Symbol{
      .name = std::string(node_text(name)),
      .line = line_of(name),
      .parent = std::nullopt,
      .detail = cls ? class_detail(*cls, spec.name) : std::nullopt,
  };
}

// A function entry; its signature comes from the definition, the name's parent.
Symbol function_symbol(const Node& name, const LanguageSpec& spec) {
  auto ancestors = name.ancestors();
  return Symbol{
      .name = std::string(node_text(name)),
      .line = line_of(name),
      .parent = find_enclosing_class(ancestors, spec),
      .detail = ancestors.empty() ? std::nullopt : extract_fn_signature_from_node(ancestors.front()),
  };
}

// Counts a repeated import once more rather than listing it again.
void add_import(std::vector<Import>& imports, std::string path) {
  auto existing = std::ranges::find(imports, path, &Import::path);
  if (existing != imports.end()) ++existing->count;
  else imports.push_back(Import{.path = std::move(path), .count = 1});
}

// Swift initialisers and deinitialisers, which the function query does not
// see, as functions named "init" and "deinit".
// Without `all`, only their names and lines.
void collect_init_deinit(const Node& root, const LanguageSpec& spec, bool all, std::vector<Symbol>& functions) {
  std::vector<Node> pending{root};
  while (!pending.empty()) {
    Node node = pending.back();
    pending.pop_back();
    auto kind = node.kind();
    if (kind == "init_declaration" || kind == "deinit_declaration") {
      functions.push_back(Symbol{
          .name = kind == "init_declaration" ? "init" : "deinit",
          .line = line_of(node),
          .parent = all ? find_enclosing_class(node.ancestors(), spec) : std::nullopt,
          .detail = all ? extract_fn_signature_from_node(node) : std::nullopt,
      });
    }
    auto children = node.children();
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
}

// The name of the function a call sits in: "<module>" outside any.
std::string find_caller(std::span<const Node> ancestors, const LanguageSpec& spec) {
  for (const Node& ancestor : ancestors) {
    auto kind = ancestor.kind();
    if (!contains(spec.function_kinds, kind)) continue;
    if (kind == "init_declaration") return "init";
    if (kind == "deinit_declaration") return "deinit";
    // A variable counts only when a function is its value; older grammars
    // call a function expression "function".
    if (kind == "variable_declarator" && !find_child_by_kind(ancestor, "arrow_function") &&
        !find_child_by_kind(ancestor, "function_expression") && !find_child_by_kind(ancestor, "function"))
      continue;
    for (const Node& child : ancestor.children())
      if (contains(spec.name_kinds, child.kind())) return std::string(node_text(child));
  }
  return "<module>";
}

std::size_t count_lines(std::string_view source) {
  auto lines = static_cast<std::size_t>(std::ranges::count(source, '\n'));
  if (!source.empty() && source.back() != '\n') ++lines;
  return lines;
}

// A definition's name and line, without what only the file details show.
Symbol bare_symbol(const Node& name) {
  return Symbol{
      .name = std::string(node_text(name)), .line = line_of(name), .parent = std::nullopt, .detail = std::nullopt};
}

std::optional<FileAnalysis> analyze_owned(const std::filesystem::path& path, std::string source, Extract extract) {
  auto extension = path.extension().string();
  if (extension.size() < 2) return std::nullopt;
  const LanguageSpec* spec = lang_for_ext(std::string_view(extension).substr(1));
  if (!spec) return std::nullopt;
  const CompiledLanguage& compiled_language = compiled(*spec);
  if (!compiled_language.grammar) return std::nullopt;

  FileAnalysis analysis;
  analysis.path = path;
  analysis.language = spec->name;
  analysis.loc = count_lines(source);
  auto timeout = parse_timeout(source.size());
  auto tree = syntax::parse(*compiled_language.grammar, std::move(source), timeout);
  if (!tree) return std::nullopt;
  Node root = tree->root();

  if (!compiled_language.query) return analysis;
  // One walk over the tree finds all four categories; each list keeps the
  // order of its own captures.
  const bool all = extract == Extract::all;
  const bool calls = extract != Extract::outline;
  for (const syntax::Capture& capture : compiled_language.query->captures(root)) {
    switch (compiled_language.pattern_category[capture.pattern]) {
      case Category::functions:
        if (capture.name == "name")
          analysis.functions.push_back(all ? function_symbol(capture.node, *spec) : bare_symbol(capture.node));
        break;
      case Category::classes:
        if (capture.name == "name")
          analysis.classes.push_back(all ? class_symbol(capture.node, *spec) : bare_symbol(capture.node));
        break;
      case Category::imports:
        if (all && capture.name == "path") add_import(analysis.imports, normalize_import(node_text(capture.node)));
        break;
      case Category::calls:
        if (calls && capture.name == "name")
          analysis.calls.push_back(Call{
              .caller = find_caller(capture.node.ancestors(), *spec),
              .callee = std::string(node_text(capture.node)),
              .line = line_of(capture.node),
          });
        break;
    }
  }
  if (spec->name == "swift" && compiled_language.has(Category::functions))
    collect_init_deinit(root, *spec, all, analysis.functions);
  return analysis;
}

}  // namespace

std::string normalize_import(std::string_view text) {
  text = trim(text);
  for (std::string_view keyword : {"use ", "import ", "from ", "require_relative ", "require ", "load "})
    text = strip_prefixes(text, keyword);
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  text = strip_quotes(trim(text));

  auto head = text.substr(0, text.find(" import "));
  if (auto from = head.find(" from "); from != std::string_view::npos) {
    auto module = strip_quotes(trim(head.substr(from + 6)));
    if (!module.empty()) return std::string(module);
  }
  if (auto group = head.find("::{"); group != std::string_view::npos) return std::string(head.substr(0, group));
  return std::string(head);
}

std::string truncate(std::string_view text) {
  if (text.size() <= 30) return std::string(text);
  std::size_t end = 27;
  while (end > 0 && !on_boundary(text, end)) --end;
  return std::string(text.substr(0, end)) + "...";
}

std::optional<FileAnalysis> Parser::analyze_file(const std::filesystem::path& path, std::string_view source) {
  return analyze_owned(path, std::string(source), Extract::all);
}

std::optional<FileAnalysis> analyze_path(const std::filesystem::path& path, Extract extract) {
  auto text = base::read_file(path);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  return analyze_owned(path, std::move(*text), extract);
}

namespace {

// The paths a source yields, handed to the workers as they come. Each path
// is taken once, by the first worker free; a worker with nothing to take
// waits until the source yields more or is done.
class PathFeed {
 public:
  void add(std::filesystem::path path) {
    std::lock_guard lock(mu_);
    paths_.push_back(std::move(path));
    if (waiting_ > 0) ready_.notify_one();
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_all();
  }

  // The next path and its index in the order added; nothing once the feed is
  // closed and drained.
  std::optional<std::pair<std::size_t, std::filesystem::path>> take() {
    std::unique_lock lock(mu_);
    ++waiting_;
    ready_.wait(lock, [&] { return next_ < paths_.size() || closed_; });
    --waiting_;
    if (next_ == paths_.size()) return std::nullopt;
    std::size_t index = next_++;
    return std::pair{index, std::move(paths_[index])};
  }

  std::size_t added() {
    std::lock_guard lock(mu_);
    return paths_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<std::filesystem::path> paths_;
  std::size_t next_ = 0;
  std::size_t waiting_ = 0;
  bool closed_ = false;
};

}  // namespace

SourceAnalysis analyze_source(const PathSource& source, Extract extract, std::size_t max_threads) {
  PathFeed feed;
  using Result = std::pair<std::size_t, FileAnalysis>;
  std::mutex results_mu;
  std::vector<Result> results;
  auto work = [&] {
    std::vector<Result> mine;
    while (auto next = feed.take())
      if (auto analysis = analyze_path(next->second, extract)) mine.emplace_back(next->first, std::move(*analysis));
    std::lock_guard lock(results_mu);
    results.insert(results.end(), std::make_move_iterator(mine.begin()), std::make_move_iterator(mine.end()));
  };

  // Threads of our own, not the task pool's: a caller on a pool thread would
  // otherwise wait on work queued behind itself. They start parsing while
  // this thread still collects the paths, then it joins them.
  std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  if (max_threads != 0) threads = std::min(threads, max_threads);
  {
    std::vector<std::jthread> helpers;
    // Closes the feed on every way out, so no helper waits for ever.
    struct Closer {
      PathFeed& feed;
      ~Closer() { feed.close(); }
    } closer{feed};
    try {
      for (std::size_t i = 1; i < threads; ++i) helpers.emplace_back(work);
    } catch (const std::system_error&) {
      // Out of threads: the ones started, and this one, share the work.
    }
    source([&](std::filesystem::path path) { feed.add(std::move(path)); });
    feed.close();
    work();
  }
  std::ranges::sort(results, {}, &Result::first);
  SourceAnalysis out;
  out.collected = feed.added();
  out.files.reserve(results.size());
  for (auto& [index, analysis] : results) out.files.push_back(std::move(analysis));
  return out;
}

std::vector<FileAnalysis> analyze_paths(std::span<const std::filesystem::path> paths, Extract extract) {
  return analyze_source(
             [&](const std::function<void(std::filesystem::path)>& add) {
               for (const auto& path : paths) add(path);
             },
             extract, std::max<std::size_t>(1, paths.size()))
      .files;
}

}  // namespace nuvex::tools::analyze
