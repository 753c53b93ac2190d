#pragma once

// One connected extension. The manager's table and every lease taken while
// it was in the table share the record, so a replaced or removed extension
// lives on until its last lease lets go.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/action_required/action_required_manager.hpp"
#include "core/agents/mcp_client/mcp_client_trait.hpp"
#include "mcp_sdk/client.hpp"
#include "mcp_sdk/types.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::agents::extension_manager {

// The tools of an extension as listed for one session under one tools
// generation; shared by every lease that finds it current.
struct CachedTools {
  std::string session_id;
  std::shared_ptr<const std::vector<mcp::Tool>> tools;
  std::uint64_t generation = 0;
};

struct Extension {
  // The key from the configuration, the server information from the client.
  Extension(
      config::ExtensionConfig config, config::ExtensionConfig resolved_config,
      std::optional<std::filesystem::path> working_dir, std::shared_ptr<mcp_client::McpClientTrait> client,
      std::shared_ptr<std::atomic<std::uint64_t>> tools_generation = std::make_shared<std::atomic<std::uint64_t>>(0));

  std::optional<mcp::PeerInfo> server_info;
  // As given to the connect step; what is reported and persisted.
  config::ExtensionConfig config;
  // Variables substituted and secrets filled in; only for the no-change test.
  config::ExtensionConfig resolved_config;
  std::string key;
  // Absent for platform extensions and added clients: they serve every
  // working directory.
  std::optional<std::filesystem::path> working_dir;
  std::shared_ptr<mcp_client::McpClientTrait> client;
  // Bumped when the server's tool list changes; a cached list of another
  // generation is stale.
  std::shared_ptr<std::atomic<std::uint64_t>> tools_generation;

  // Guards `tools_cache` only, never across a server request.
  std::mutex tools_cache_mu;
  std::optional<CachedTools> tools_cache;

  // No directory asked, no directory of its own, or the same directory as
  // paths (repeated separators, "." components and a trailing separator
  // make no difference; the file system is not consulted).
  bool serves(const std::optional<std::filesystem::path>& dir) const;
  // Of type platform, or builtin under a platform extension's key.
  bool is_platform() const;

  // The tools offered for `session_id`: from the cache when it holds this
  // session's list under the current tools generation, else listed from the
  // server page by page (filtered by `available_tools`, renamed, marked with
  // their owner, schemas normalised). A listing that failed part way is
  // returned but not cached, so the next lease asks again. Never fails.
  // With `turn`, the facts of the listing turn (of the same session), the
  // server is handed them.
  std::shared_ptr<const std::vector<mcp::Tool>> public_tools(const std::string& session_id,
                                                             const TurnFacts* turn = nullptr);
  // The first listing, as the extension starts: the list is cached for
  // `session_id` as `public_tools` would cache it. Returns the error of a
  // page the server did not answer in time, or that `token` gave up; a
  // server that answers with an error has started all the same.
  std::optional<mcp::ServiceError> list_tools_at_start(const std::string& session_id,
                                                       const base::CancellationToken& token);
  // The cached list `public_tools` would return at once; null when it
  // would ask the server.
  std::shared_ptr<const std::vector<mcp::Tool>> cached_public_tools(const std::string& session_id);
};

// Platform or builtin extensions whose table row says their tools keep bare
// names.
bool is_unprefixed_extension(const config::ExtensionConfig& config);

// The same path, component by component.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace nuvex::agents::extension_manager
