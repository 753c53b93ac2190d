#pragma once

// The call graph of one analysis: the call sites of the parsed files linked
// to the function and class definitions they name, across files. There is
// no type information, so a call resolves by its short name, then by the
// caller's file (the nearest definition there) and else by language. Built
// once per question and thrown away after it.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/tools/analyze/types.hpp"

namespace nuvex::tools::analyze {

// One step of a reported chain: a definition by file, name and line.
struct ChainLink {
  std::string file;
  std::string name;
  std::uint64_t line = 0;

  friend bool operator==(const ChainLink&, const ChainLink&) = default;
};

// A chain starts at a definition of the asked symbol and is at least two
// links long.
using Chain = std::vector<ChainLink>;

inline constexpr std::uint32_t kMaxChainDepth = 32;
// Paths queued plus paths reported: the bound of one query's work.
inline constexpr std::size_t kMaxChainsInWork = 2000;

class CallGraph {
 public:
  static CallGraph build(std::span<const FileAnalysis> files);

  // Every definition named `symbol`, in the order the graph met them.
  std::vector<ChainLink> definitions(std::string_view symbol) const;
  // Chains from each definition of `symbol` through its callers' callers
  // (incoming) or its callees' callees (outgoing), at most `depth` steps;
  // depth 0 gives none.
  std::vector<Chain> incoming(std::string_view symbol, std::uint32_t depth) const;
  std::vector<Chain> outgoing(std::string_view symbol, std::uint32_t depth) const;

  std::size_t node_count() const { return nodes_.size(); }

 private:
  using NodeId = std::uint32_t;
  struct Node {
    std::uint32_t file;  // index into files_
    std::string name;
    std::uint64_t line;
  };
  // For each node, the nodes it reaches; each list holds a node once, in
  // the order the edges were found.
  using EdgeMap = std::vector<std::vector<NodeId>>;

  std::vector<NodeId> nodes_named(std::string_view symbol) const;
  std::vector<Chain> bfs_chains(const std::vector<NodeId>& starts, std::uint32_t depth, const EdgeMap& edges) const;
  Chain to_chain_links(const std::vector<NodeId>& path) const;
  ChainLink link_of(NodeId id) const;

  std::vector<std::string> files_;
  std::vector<Node> nodes_;
  EdgeMap callers_;
  EdgeMap callees_;
  bool has_edges_ = false;
};

}  // namespace nuvex::tools::analyze
