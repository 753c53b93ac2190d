#include "core/tools/analyze/format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

#include "base/utf8.hpp"

namespace nuvex::tools::analyze {

namespace {

// The path's components, as iterating it gives them, viewing its text: the
// root "/" first for an absolute path, then the names. Empty components (a
// trailing "/") and a "." after the first are not components.
std::vector<std::string_view> components(const std::filesystem::path& path) {
  std::string_view text = path.native();
  std::vector<std::string_view> parts;
  if (text.starts_with('/')) parts.push_back(text.substr(0, 1));
  while (!text.empty()) {
    const auto slash = text.find('/');
    const auto part = text.substr(0, slash);
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
    if (part.empty() || (part == "." && !parts.empty())) continue;
    parts.push_back(part);
  }
  return parts;
}

// The components of `path` below those of its root, or nothing when it is
// not below.
std::optional<std::vector<std::string_view>> components_below(const std::filesystem::path& path,
                                                              const std::vector<std::string_view>& root) {
  auto parts = components(path);
  if (parts.size() < root.size() || !std::equal(root.begin(), root.end(), parts.begin())) return std::nullopt;
  parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(root.size()));
  return parts;
}

template <class Text>
std::string join(const std::vector<Text>& parts, std::string_view separator, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

std::string_view short_name(std::string_view callee) {
  auto at = callee.rfind("::");
  return at == std::string_view::npos ? callee : callee.substr(at + 2);
}

std::string counts_text(std::uint64_t lines, std::uint64_t functions, std::uint64_t classes) {
  std::string out = fmt::format("[{}L, {}F", lines, functions);
  if (classes != 0) fmt::format_to(std::back_inserter(out), ", {}C", classes);
  out.push_back(']');
  return out;
}

// `path` below the root whose components are `root`, as `relative_path`
// shows it.
std::string relative_text(const std::filesystem::path& path, const std::vector<std::string_view>& root) {
  auto below = components_below(path, root);
  if (!below) return base::to_valid_utf8(path.native());
  return base::to_valid_utf8(join(*below, "/", below->size()));
}

// Files shown relative to one root, each worked out once: a chain group
// names the same few files many times.
class RelativePaths {
 public:
  explicit RelativePaths(const std::filesystem::path& root) : root_(root), root_parts_(components(root_)) {}

  const std::string& of(const std::string& file) {
    auto [it, inserted] = texts_.try_emplace(file);
    if (inserted) it->second = relative_text(file, root_parts_);
    return it->second;
  }

 private:
  // The components view this copy.
  std::filesystem::path root_;
  std::vector<std::string_view> root_parts_;
  std::unordered_map<std::string, std::string> texts_;
};

std::string link_text(const ChainLink& link, RelativePaths& paths) {
  return fmt::format("{}:{}:{}", paths.of(link.file), link.name, link.line);
}

std::vector<TreeEntry> tree_entries(std::span<const FileAnalysis> files, const std::filesystem::path& root) {
  const auto root_parts = components(root);
  std::vector<TreeEntry> entries;
  entries.reserve(files.size());
  for (const auto& file : files) {
    auto below = components_below(file.path, root_parts);
    if (!below) continue;
    std::vector<std::string> parts;
    parts.reserve(below->size());
    for (auto part : *below) parts.push_back(base::to_valid_utf8(part));
    entries.emplace_back(std::move(parts), &file);
  }
  std::ranges::sort(entries, {}, &TreeEntry::first);
  return entries;
}

}  // namespace

std::string relative_path(const std::filesystem::path& path, const std::filesystem::path& root) {
  return relative_text(path, components(root));
}

std::vector<TreeNode> build_subtree(std::span<const TreeEntry> entries, std::size_t depth) {
  std::vector<TreeNode> nodes;
  std::size_t i = 0;
  while (i < entries.size()) {
    const auto& [parts, file] = entries[i];
    if (parts.size() <= depth) {
      ++i;
      continue;
    }
    if (parts.size() == depth + 1) {
      nodes.push_back({TreeFile{parts[depth], static_cast<std::uint64_t>(file->loc),
                                static_cast<std::uint64_t>(file->functions.size()),
                                static_cast<std::uint64_t>(file->classes.size())}});
      ++i;
      continue;
    }
    const std::string& name = parts[depth];
    std::size_t end = i + 1;
    while (end < entries.size() && entries[end].first.size() > depth && entries[end].first[depth] == name) ++end;
    nodes.push_back({TreeDir{name, build_subtree(entries.subspan(i, end - i), depth + 1)}});
    i = end;
  }
  std::ranges::stable_sort(nodes, [](const TreeNode& a, const TreeNode& b) {
    const bool a_dir = std::holds_alternative<TreeDir>(a.entry);
    const bool b_dir = std::holds_alternative<TreeDir>(b.entry);
    if (a_dir != b_dir) return a_dir;
    auto name = [](const TreeNode& n) -> const std::string& {
      return std::visit([](const auto& e) -> const std::string& { return e.name; }, n.entry);
    };
    return name(a) < name(b);
  });
  return nodes;
}

void render_tree(std::string& out, const std::vector<TreeNode>& nodes, std::size_t depth) {
  const std::string indent(depth * 2, ' ');
  for (const auto& node : nodes) {
    if (const auto* dir = std::get_if<TreeDir>(&node.entry)) {
      fmt::format_to(std::back_inserter(out), "{}{}/\n", indent, dir->name);
      render_tree(out, dir->children, depth + 1);
    } else {
      const auto& file = std::get<TreeFile>(node.entry);
      fmt::format_to(std::back_inserter(out), "{}{} {}\n", indent, file.name,
                     counts_text(file.lines, file.functions, file.classes));
    }
  }
}

std::string format_structure(std::span<const FileAnalysis> files, const std::filesystem::path& root,
                             std::uint32_t max_depth, std::size_t collected) {
  std::uint64_t lines = 0;
  std::uint64_t functions = 0;
  std::uint64_t classes = 0;
  std::map<std::string_view, std::uint64_t> per_language;
  for (const auto& file : files) {
    lines += file.loc;
    functions += file.functions.size();
    classes += file.classes.size();
    if (!file.language.empty() && file.loc != 0) per_language[file.language] += file.loc;
  }

  std::string out = fmt::format("{} files, {}L, {}F, {}C ({})\n", files.size(), lines, functions, classes,
                                max_depth == 0 ? std::string("unlimited") : fmt::format("depth={}", max_depth));
  if (collected > files.size())
    fmt::format_to(std::back_inserter(out), "({} files skipped: no parser)\n", collected - files.size());
  if (!per_language.empty()) {
    std::vector<std::pair<std::string_view, std::uint64_t>> shares(per_language.begin(), per_language.end());
    // Equal sums keep the names' order, so the line is the same every time.
    std::ranges::stable_sort(shares, std::greater{}, &std::pair<std::string_view, std::uint64_t>::second);
    std::vector<std::string> items;
    for (const auto& [language, sum] : shares) {
      const auto percent = static_cast<std::uint64_t>(static_cast<double>(sum) * 100.0 / static_cast<double>(lines));
      items.push_back(fmt::format("{} {}%", language, percent));
    }
    out += join(items, " | ", items.size());
    out.push_back('\n');
  }
  out.push_back('\n');

  const auto entries = tree_entries(files, root);
  render_tree(out, build_subtree(entries, 0), 0);
  return out;
}

void format_symbol_list(std::string& out, std::string_view label, const std::vector<std::string>& items) {
  out.append(label);
  if (items.size() > 10) {
    out.push_back('\n');
    for (const auto& item : items) fmt::format_to(std::back_inserter(out), "  {}\n", item);
    return;
  }
  for (const auto& item : items) {
    out.push_back(' ');
    out.append(item);
  }
  out.push_back('\n');
}

std::string format_semantic(const FileAnalysis& file, const std::filesystem::path& root) {
  std::string out = fmt::format("{} {}\n\n", relative_path(std::filesystem::path(file.path), root),
                                counts_text(file.loc, file.functions.size(), file.classes.size()));
  if (!file.classes.empty()) {
    std::vector<std::string> items;
    for (const auto& symbol : file.classes) {
      auto item = fmt::format("{}:{}", symbol.name, symbol.line);
      if (symbol.detail) item += *symbol.detail;
      items.push_back(std::move(item));
    }
    format_symbol_list(out, "C:", items);
  }
  if (!file.functions.empty()) {
    std::unordered_map<std::string_view, std::uint64_t> calls;
    for (const auto& call : file.calls) ++calls[short_name(call.callee)];
    std::vector<std::string> items;
    for (const auto& symbol : file.functions) {
      std::string item = symbol.parent ? fmt::format("{}.{}", *symbol.parent, symbol.name) : symbol.name;
      if (symbol.detail) item += *symbol.detail;
      fmt::format_to(std::back_inserter(item), ":{}", symbol.line);
      if (auto it = calls.find(symbol.name); it != calls.end() && it->second >= 4)
        fmt::format_to(std::back_inserter(item), "•{}", it->second);
      items.push_back(std::move(item));
    }
    format_symbol_list(out, "F:", items);
  }
  if (!file.imports.empty()) {
    out += "I: ";
    bool first = true;
    for (const auto& import : file.imports) {
      if (!first) out += "; ";
      first = false;
      out += import.path;
      if (import.count > 1) fmt::format_to(std::back_inserter(out), "({})", import.count);
    }
    out.push_back('\n');
  }
  return out;
}

bool is_test_link(const ChainLink& link) {
  static constexpr std::array kSuffixes = {
      "_test.rs",  "_test.py",   ".test.ts", ".test.js", ".test.tsx", ".test.jsx",  "_test.go",
      "Test.java", "Tests.java", "Test.kt",  "_spec.rb", "_test.rb",  "Test.swift", "Tests.swift",
  };
  static constexpr std::array kFolders = {"/tests/", "/test/", "/src/test/", "/spec/", "/Tests/"};
  const std::string_view name = link.name;
  if (name.starts_with("test_") || name.find("_test") != std::string_view::npos) return true;
  const std::string_view file = link.file;
  for (std::string_view suffix : kSuffixes)
    if (file.ends_with(suffix)) return true;
  for (std::string_view folder : kFolders)
    if (file.find(folder) != std::string_view::npos) return true;
  return false;
}

std::pair<std::vector<Chain>, std::vector<Chain>> partition_test_chains(std::vector<Chain> chains) {
  std::pair<std::vector<Chain>, std::vector<Chain>> parts;
  for (auto& chain : chains) {
    auto& side = std::ranges::any_of(chain, is_test_link) ? parts.second : parts.first;
    side.push_back(std::move(chain));
  }
  return parts;
}

void format_chain_group(std::string& out, std::string_view label, const std::vector<Chain>& chains,
                        const std::filesystem::path& root) {
  if (chains.empty()) return;
  RelativePaths paths(root);
  std::vector<std::vector<std::string>> lists;
  lists.reserve(chains.size());
  for (const auto& chain : chains) {
    std::vector<std::string> texts;
    texts.reserve(chain.size());
    for (const auto& link : chain) texts.push_back(link_text(link, paths));
    lists.push_back(std::move(texts));
  }
  std::ranges::sort(lists);

  fmt::format_to(std::back_inserter(out), "{}:\n", label);
  std::size_t i = 0;
  while (i < lists.size()) {
    const auto& first = lists[i];
    const std::size_t c = first.size();
    std::size_t end = i + 1;
    while (end < lists.size() && lists[end].size() == c &&
           std::equal(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(c - 1), lists[end].begin()))
      ++end;
    if (end - i == 1) {
      fmt::format_to(std::back_inserter(out), "  {}\n", join(first, " → ", c));
    } else {
      fmt::format_to(std::back_inserter(out), "  {}\n", join(first, " → ", c - 1));
      for (std::size_t k = i; k < end; ++k) fmt::format_to(std::back_inserter(out), "    → {}\n", lists[k].back());
    }
    i = end;
  }
  out.push_back('\n');
}

std::string format_focused(std::string_view symbol, const CallGraph& graph, std::uint32_t follow_depth,
                           std::size_t analyzed, const std::filesystem::path& root) {
  const auto defs = graph.definitions(symbol);
  const auto direct_callers = graph.incoming(symbol, 1);
  const auto direct_callees = graph.outgoing(symbol, 1);
  if (defs.empty() && direct_callers.empty() && direct_callees.empty())
    return fmt::format("Symbol '{}' not found in {} analyzed files.\n", symbol, analyzed);

  auto distinct_second_links = [](const std::vector<Chain>& chains) {
    std::set<std::tuple<std::string_view, std::string_view, std::uint64_t>> seen;
    for (const auto& chain : chains)
      if (chain.size() > 1) seen.emplace(chain[1].file, chain[1].name, chain[1].line);
    return seen.size();
  };
  const auto refs = distinct_second_links(direct_callers) + distinct_second_links(direct_callees);

  std::string out = fmt::format("FOCUS: {} ({} defs, {} refs)\n\n", symbol, defs.size(), refs);
  for (const auto& def : defs)
    fmt::format_to(std::back_inserter(out), "DEF {}:{}:{}\n", relative_path(def.file, root), def.name, def.line);
  if (!defs.empty()) out.push_back('\n');

  auto [in_production, in_tests] = partition_test_chains(graph.incoming(symbol, follow_depth));
  format_chain_group(out, "IN", in_production, root);
  format_chain_group(out, "IN (tests)", in_tests, root);
  auto [out_production, out_tests] = partition_test_chains(graph.outgoing(symbol, follow_depth));
  format_chain_group(out, "OUT", out_production, root);
  format_chain_group(out, "OUT (tests)", out_tests, root);

  fmt::format_to(std::back_inserter(out), "{} files analyzed\n", analyzed);
  return out;
}

}  // namespace nuvex::tools::analyze
