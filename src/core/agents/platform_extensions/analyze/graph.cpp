#include "core/agents/platform_extensions/analyze/graph.hpp"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace nuvex::agents::platform_extensions::analyze {

namespace {

constexpr std::string_view kModule = "<module>";

std::string path_text(const auto& path) { return std::filesystem::path(path).string(); }

// (file, name, line) as one hashable text; a NUL cannot occur in a path.
std::string node_key(std::string_view file, std::string_view name, std::uint64_t line) {
  std::string key;
  key.reserve(file.size() + name.size() + 22);
  key.append(file).push_back('\0');
  key.append(name).push_back('\0');
  key.append(std::to_string(line));
  return key;
}

std::string file_name_key(std::string_view file, std::string_view name) {
  std::string key;
  key.reserve(file.size() + name.size() + 1);
  key.append(file).push_back('\0');
  key.append(name);
  return key;
}

std::string_view short_name(std::string_view callee) {
  auto at = callee.rfind("::");
  return at == std::string_view::npos ? callee : callee.substr(at + 2);
}

}  // namespace

CallGraph CallGraph::build(std::span<const FileAnalysis> files) {
  CallGraph graph;
  std::unordered_map<std::string, NodeId> ids;
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const auto& file : files) paths.push_back(path_text(file.path));

  auto add_node = [&](const std::string& file, std::string_view name, std::uint64_t line) {
    auto [it, inserted] = ids.try_emplace(node_key(file, name, line), static_cast<NodeId>(graph.nodes_.size()));
    if (inserted) graph.nodes_.push_back(ChainLink{file, std::string(name), line});
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (const auto& symbol : files[i].functions) add_node(paths[i], symbol.name, symbol.line);
    for (const auto& symbol : files[i].classes) add_node(paths[i], symbol.name, symbol.line);
  }
  for (const auto& path : paths) add_node(path, kModule, 0);

  // Indexes used only while linking.
  std::unordered_map<std::string_view, std::vector<NodeId>> by_name;
  std::unordered_map<std::string, std::vector<std::pair<std::uint64_t, NodeId>>> by_file_name;
  std::unordered_map<std::string_view, std::string_view> language_of;
  for (NodeId id = 0; id < graph.nodes_.size(); ++id) {
    const auto& node = graph.nodes_[id];
    by_name[node.name].push_back(id);
    by_file_name[file_name_key(node.file, node.name)].emplace_back(node.line, id);
  }
  for (auto& [key, lines] : by_file_name) std::ranges::sort(lines);
  for (std::size_t i = 0; i < files.size(); ++i) language_of.try_emplace(paths[i], files[i].language);

  graph.callers_.resize(graph.nodes_.size());
  graph.callees_.resize(graph.nodes_.size());
  std::unordered_set<std::uint64_t> linked;
  auto link = [&](NodeId caller, NodeId callee) {
    if (!linked.insert((std::uint64_t{caller} << 32) | callee).second) return;
    graph.callees_[caller].push_back(callee);
    graph.callers_[callee].push_back(caller);
    graph.has_edges_ = true;
  };

  std::vector<NodeId> targets;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& file = paths[i];
    const std::string_view language = language_of[file];
    const NodeId module_id = ids.at(node_key(file, kModule, 0));
    for (const auto& call : files[i].calls) {
      const auto call_line = static_cast<std::uint64_t>(call.line);
      // The caller is the latest definition of its name that starts at or
      // before the call.
      NodeId caller = module_id;
      if (auto it = by_file_name.find(file_name_key(file, call.caller)); it != by_file_name.end()) {
        const auto& lines = it->second;
        auto after = std::ranges::upper_bound(lines, call_line, {}, &std::pair<std::uint64_t, NodeId>::first);
        if (after != lines.begin()) caller = std::prev(after)->second;
      }

      auto candidates = by_name.find(short_name(call.callee));
      if (candidates == by_name.end()) continue;
      targets.clear();
      std::optional<NodeId> nearest;
      std::uint64_t nearest_distance = 0;
      std::size_t in_file = 0;
      for (NodeId id : candidates->second) {
        if (graph.nodes_[id].file != file) continue;
        ++in_file;
        const auto line = graph.nodes_[id].line;
        const auto distance = line > call_line ? line - call_line : call_line - line;
        if (!nearest || distance < nearest_distance) {
          nearest = id;
          nearest_distance = distance;
        }
      }
      if (in_file > 0) {
        targets.push_back(*nearest);
      } else {
        for (NodeId id : candidates->second) {
          auto lang = language_of.find(graph.nodes_[id].file);
          if (lang != language_of.end() && lang->second == language) targets.push_back(id);
        }
      }
      for (NodeId callee : targets) link(caller, callee);
    }
  }
  return graph;
}

std::vector<CallGraph::NodeId> CallGraph::nodes_named(std::string_view symbol) const {
  std::vector<NodeId> ids;
  for (NodeId id = 0; id < nodes_.size(); ++id)
    if (nodes_[id].name == symbol) ids.push_back(id);
  return ids;
}

std::vector<ChainLink> CallGraph::definitions(std::string_view symbol) const {
  std::vector<ChainLink> links;
  for (NodeId id : nodes_named(symbol)) links.push_back(nodes_[id]);
  return links;
}

std::vector<Chain> CallGraph::incoming(std::string_view symbol, std::uint32_t depth) const {
  return bfs_chains(nodes_named(symbol), depth, callers_);
}

std::vector<Chain> CallGraph::outgoing(std::string_view symbol, std::uint32_t depth) const {
  return bfs_chains(nodes_named(symbol), depth, callees_);
}

std::vector<Chain> CallGraph::bfs_chains(const std::vector<NodeId>& starts, std::uint32_t depth,
                                         const EdgeMap& edges) const {
  std::vector<Chain> chains;
  if (depth == 0 || starts.empty() || !has_edges_) return chains;
  const std::uint32_t max_depth = std::min(depth, kMaxChainDepth);

  struct Path {
    std::vector<NodeId> ids;
    std::uint32_t depth;
  };
  std::deque<Path> queue;
  // A self-call of a start seeds [f, f]; only later steps avoid revisits.
  for (NodeId start : starts) {
    for (NodeId next : edges[start]) {
      if (queue.size() >= kMaxChainsInWork) break;
      queue.push_back({{start, next}, 1});
    }
    if (queue.size() >= kMaxChainsInWork) break;
  }
  while (!queue.empty()) {
    Path path = std::move(queue.front());
    queue.pop_front();
    if (path.depth >= max_depth) {
      chains.push_back(to_chain_links(path.ids));
      continue;
    }
    bool extended = false;
    for (NodeId next : edges[path.ids.back()]) {
      if (std::ranges::find(path.ids, next) != path.ids.end()) continue;
      if (queue.size() + chains.size() >= kMaxChainsInWork) break;
      auto ids = path.ids;
      ids.push_back(next);
      queue.push_back({std::move(ids), path.depth + 1});
      extended = true;
    }
    if (!extended) chains.push_back(to_chain_links(path.ids));
  }
  return chains;
}

Chain CallGraph::to_chain_links(const std::vector<NodeId>& path) const {
  Chain chain;
  chain.reserve(path.size());
  for (NodeId id : path) chain.push_back(nodes_[id]);
  return chain;
}

}  // namespace nuvex::agents::platform_extensions::analyze
