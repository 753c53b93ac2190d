#include "core/tools/analyze/graph.hpp"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace nuvex::tools::analyze {

namespace {

constexpr std::string_view kModule = "<module>";

std::string_view short_name(std::string_view callee) {
  auto at = callee.rfind("::");
  return at == std::string_view::npos ? callee : callee.substr(at + 2);
}

// A name within one file. The texts are views of the analyses, which
// outlive the build.
struct FileName {
  std::uint32_t file;
  std::string_view name;
  friend bool operator==(const FileName&, const FileName&) = default;
};

struct NodeKey {
  FileName at;
  std::uint64_t line;
  friend bool operator==(const NodeKey&, const NodeKey&) = default;
};

struct KeyHash {
  std::size_t operator()(const FileName& k) const {
    return std::hash<std::string_view>{}(k.name) ^ (std::size_t{k.file} * 0x9e3779b97f4a7c15ULL);
  }
  std::size_t operator()(const NodeKey& k) const { return (*this)(k.at) ^ (k.line * 0xff51afd7ed558ccdULL); }
};

// The definitions of one name in one file by line. Lines are unique within
// it (a repeated key is one node), and ids grow in the order nodes are met.
using Local = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

}  // namespace

CallGraph CallGraph::build(std::span<const FileAnalysis> files) {
  CallGraph graph;

  // Files by path (a path listed twice is one file, as in the node keys);
  // the first analysis of a path gives its language.
  std::unordered_map<std::string, std::uint32_t> file_ids;
  std::vector<std::uint32_t> file_of(files.size());
  std::unordered_map<std::string_view, std::uint32_t> language_ids;
  std::vector<std::uint32_t> file_language;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto [it, inserted] = file_ids.try_emplace(files[i].path.native(), static_cast<std::uint32_t>(graph.files_.size()));
    if (inserted) {
      graph.files_.push_back(it->first);
      file_language.push_back(
          language_ids.try_emplace(files[i].language, static_cast<std::uint32_t>(language_ids.size())).first->second);
    }
    file_of[i] = it->second;
  }

  // Sized up front: rehashing tables of this many small entries is most of
  // what building costs.
  std::size_t symbols = graph.files_.size();
  std::size_t calls = 0;
  for (const auto& file : files) {
    symbols += file.functions.size() + file.classes.size();
    calls += file.calls.size();
  }
  graph.nodes_.reserve(symbols);
  std::unordered_map<NodeKey, NodeId, KeyHash> ids;
  ids.reserve(symbols);
  std::unordered_map<std::string_view, std::vector<NodeId>> by_name;
  by_name.reserve(symbols);
  std::unordered_map<FileName, Local, KeyHash> local;
  local.reserve(symbols);
  auto add_node = [&](std::uint32_t file, std::string_view name, std::uint64_t line) {
    const auto id = static_cast<NodeId>(graph.nodes_.size());
    if (!ids.try_emplace(NodeKey{{file, name}, line}, id).second) return;
    graph.nodes_.push_back(Node{file, std::string(name), line});
    by_name[name].push_back(id);
    local[FileName{file, name}].emplace_back(line, id);
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (const auto& symbol : files[i].functions) add_node(file_of[i], symbol.name, symbol.line);
    for (const auto& symbol : files[i].classes) add_node(file_of[i], symbol.name, symbol.line);
  }
  for (std::size_t i = 0; i < files.size(); ++i) add_node(file_of[i], kModule, 0);
  for (auto& [key, here] : local) std::ranges::sort(here);

  graph.callers_.resize(graph.nodes_.size());
  graph.callees_.resize(graph.nodes_.size());
  std::unordered_set<std::uint64_t> linked;
  linked.reserve(calls);
  auto link = [&](NodeId caller, NodeId callee) {
    if (!linked.insert((std::uint64_t{caller} << 32) | callee).second) return;
    graph.callees_[caller].push_back(callee);
    graph.callers_[callee].push_back(caller);
    graph.has_edges_ = true;
  };

  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto file = file_of[i];
    const NodeId module_id = ids.at(NodeKey{{file, kModule}, 0});
    for (const auto& call : files[i].calls) {
      const auto call_line = static_cast<std::uint64_t>(call.line);
      // The caller is the latest definition of its name that starts at or
      // before the call.
      NodeId caller = module_id;
      if (auto it = local.find(FileName{file, call.caller}); it != local.end()) {
        const auto& lines = it->second;
        auto after = std::ranges::upper_bound(lines, call_line, {}, &std::pair<std::uint64_t, NodeId>::first);
        if (after != lines.begin()) caller = std::prev(after)->second;
      }

      const auto callee = short_name(call.callee);
      // A definition in the caller's own file wins: the nearest to the call,
      // the first met on a tie.
      if (auto here = local.find(FileName{file, callee}); here != local.end()) {
        // The definitions either side of the call's line; the earlier met
        // on equal distance.
        const auto& lines = here->second;
        auto after = std::ranges::lower_bound(lines, call_line, {}, &std::pair<std::uint64_t, NodeId>::first);
        NodeId nearest;
        if (after == lines.end()) {
          nearest = std::prev(after)->second;
        } else if (after == lines.begin()) {
          nearest = after->second;
        } else {
          const auto& [before_line, before_id] = *std::prev(after);
          const auto& [after_line, after_id] = *after;
          const auto before_distance = call_line - before_line;
          const auto after_distance = after_line - call_line;
          nearest = before_distance != after_distance ? (before_distance < after_distance ? before_id : after_id)
                                                      : std::min(before_id, after_id);
        }
        link(caller, nearest);
        continue;
      }
      // Else every definition in a file of the caller's language; a name
      // defined nowhere (a library's) links to nothing.
      auto candidates = by_name.find(callee);
      if (candidates == by_name.end()) continue;
      for (NodeId id : candidates->second)
        if (file_language[graph.nodes_[id].file] == file_language[file]) link(caller, id);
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
  for (NodeId id : nodes_named(symbol)) links.push_back(link_of(id));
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
  for (NodeId id : path) chain.push_back(link_of(id));
  return chain;
}

ChainLink CallGraph::link_of(NodeId id) const {
  const auto& node = nodes_[id];
  return ChainLink{files_[node.file], node.name, node.line};
}

}  // namespace nuvex::tools::analyze
