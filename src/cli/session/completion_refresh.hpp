#pragma once

// Filling the completion cache: everything slow (prompt listings, the
// provider registry, stored inventories, settings) is gathered first, then
// swapped in whole under one short write lock, so the completer never sees
// half a refresh and never waits on one.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/session/completion_cache.hpp"
#include "mcp_sdk/results.hpp"

namespace nuvex::cli {

// What one refresh gathered.
struct CompletionSources {
  // Per extension, its prompts in listing order.
  std::map<std::string, std::vector<mcp::Prompt>> prompts;
  struct Provider {
    std::string name;
    std::vector<std::string> known_models;
  };
  // Registry order.
  std::vector<Provider> providers;
  std::string current_provider;
  // Per provider, the model ids of its stored inventory entry.
  std::map<std::string, std::vector<std::string>> inventory;
  // Per provider, the model its settings entry names (only non-empty ones).
  std::map<std::string, std::string> configured_models;
};

// Replaces the cache's completion data (the hint state stays). A provider's
// models are its known models, then the inventory's new ones, then the
// configured one when new. A prompt name two extensions share describes the
// later extension's prompt.
void swap_in(SharedCompletionCache& cache, const CompletionSources& sources);

// The model ids stored for one provider in the provider inventory; nothing
// when it has no entry.
using StoredInventoryReader =
    std::function<base::Result<std::optional<std::vector<std::string>>>(const std::string& provider)>;
// Installs the reader refreshes use; returns the previous one. Until one is
// installed no provider has a stored entry.
StoredInventoryReader set_stored_inventory_reader(StoredInventoryReader reader);

// Each provider's stored models, read in parallel. Any failed read makes the
// whole inventory empty: a partial one would offer models unevenly.
std::map<std::string, std::vector<std::string>> read_stored_inventory(const std::vector<std::string>& providers);

}  // namespace nuvex::cli
