#pragma once

// The services every operation of one ACP connection reads, handed in once
// when the connection's agent is made and never replaced: the session
// store, the agent manager, permissions, the provider inventory, the
// scheduler, how providers are made, and the settings of the server. The
// operations are free functions over a `const MethodContext&`; what they
// change lives behind its pointers (the caches at the end included), never
// in the context itself.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/live_voice.hpp"
#include "acp/onboarding.hpp"
#include "acp/recipe.hpp"
#include "acp/session_extensions.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "core/execution/active_run.hpp"
#include "core/execution/manager.hpp"
#include "core/inventory/service.hpp"
#include "core/scheduler_trait/scheduler_trait.hpp"
#include "core/session/session_manager.hpp"
#include "core/sources/roots.hpp"
#include "provider_types/provider.hpp"
#include "store/config/extension_config.hpp"
#include "store/config/permission_file.hpp"

namespace nuvex::acp {

using base::Json;

// Creates the model providers of a connection's agents: provider name, the
// session's extensions, an optional working directory and whether to use
// the provider's default model.
using ProviderFactory = std::function<base::Result<std::shared_ptr<provider_types::Provider>>(
    std::string_view provider, std::vector<config::ExtensionConfig> extensions,
    std::optional<std::filesystem::path> working_dir, bool use_default_model)>;

using sources::SourceRoot;

// The last "_nuvex/unstable/tools/list" answer of a connection and what it
// was written from (methods/tools.cpp).
struct ToolsListMemoSlot;

struct MethodContext {
  ProviderFactory provider_factory;
  AcpBuiltinSelection builtins;
  std::vector<SourceRoot> source_roots;
  // When set, every session of the connection works there and the cwd of
  // "session/new" and "session/load" is ignored.
  std::optional<std::filesystem::path> session_cwd;
  std::shared_ptr<execution::ActiveRunRegistry> active_runs;
  std::shared_ptr<LiveVoiceService> live_voice;
  std::shared_ptr<session::SessionStorage> session_storage;
  std::shared_ptr<session::SessionManager> session_manager;
  std::shared_ptr<config::PermissionManager> permission_manager;
  std::shared_ptr<inventory::ProviderInventoryService> provider_inventory;
  std::shared_ptr<execution::AgentManager> agent_manager;
  bool disable_session_naming = false;
  // agentInfo.version of the initialize reply.
  std::string agent_version;
  // The server's job scheduler; none when scheduled recipe execution is off.
  std::shared_ptr<scheduler::SchedulerTrait> scheduler;

  // The connection's caches, each guarded by its own lock.
  std::shared_ptr<RecipePathIndex> recipe_path_index = std::make_shared<RecipePathIndex>();
  // What an onboarding import may take from.
  std::shared_ptr<onboarding::ScannedCandidates> onboarding_scanned = std::make_shared<onboarding::ScannedCandidates>();
  std::shared_ptr<ToolsListMemoSlot> tools_list_memo;
};

}  // namespace nuvex::acp
