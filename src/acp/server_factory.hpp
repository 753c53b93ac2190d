#pragma once

// The factory behind every ACP endpoint of one process: one fresh
// `NuvexAcpAgent` per connection, each with its own session store, permission
// manager, inventory service and agent manager. Only the active-run registry,
// the live voice service and the job scheduler are shared among connections.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "acp/live_voice.hpp"
#include "acp/method_context.hpp"
#include "acp/session_extensions.hpp"
#include "base/error.hpp"
#include "core/agents/extension_manager/schedule_tool.hpp"
#include "core/execution/active_run.hpp"

namespace nuvex::acp {

class NuvexAcpAgent;

struct AcpServerFactoryConfig {
  AcpBuiltinSelection builtins{};
  std::filesystem::path config_dir{};  // holds permission.yaml
  std::vector<SourceRoot> source_roots{};
  // A fixed working directory for every session of the agents.
  std::optional<std::filesystem::path> session_cwd{};
  // The command-line host (agents present themselves to MCP servers as such)
  // rather than the desktop one.
  bool cli_platform = true;
  bool enable_scheduler = false;
  // The release the agents announce at "initialize".
  std::string agent_version{};
};

using SchedulerHandle = std::shared_ptr<agents::extension_manager::ScheduleTool>;
// Builds the process's job scheduler over the data directory, on the
// server's session store.
using SchedulerFactory = std::function<base::Result<SchedulerHandle>(
    const std::filesystem::path& data_dir, std::shared_ptr<session::SessionManager> sessions)>;

// The cron scheduler over "schedule.json" in the data directory, offered to
// the agents through the schedule tool.
base::Result<SchedulerHandle> make_scheduler(const std::filesystem::path& data_dir,
                                             std::shared_ptr<session::SessionManager> sessions);

// The providers every agent creates: the registry entry's default model when
// asked for (the working directory is then ignored), else the entry with the
// working directory when one is given, else the plain creation by name.
ProviderFactory make_provider_factory();

class AcpServer {
 public:
  explicit AcpServer(AcpServerFactoryConfig config, SchedulerFactory make_scheduler = acp::make_scheduler);
  AcpServer(const AcpServer&) = delete;
  AcpServer& operator=(const AcpServer&) = delete;

  const AcpServerFactoryConfig& config() const { return config_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::shared_ptr<execution::ActiveRunRegistry>& active_runs() const { return active_runs_; }
  const std::shared_ptr<LiveVoiceService>& live_voice() const { return live_voice_; }

  // Null when scheduling is off (nothing is read then). Otherwise the one
  // scheduler of the process, built by the first caller; callers meanwhile
  // wait for it. A failed build is returned and not kept, so the next call
  // tries again.
  base::Result<SchedulerHandle> scheduler();

  // The session database of every agent this server makes: one pool of
  // connections for the process, as the other commands have, however many
  // clients are served. Made by the first caller; a failure is returned and
  // not kept.
  base::Result<std::shared_ptr<session::SessionStorage>> session_storage();

  base::Result<std::shared_ptr<NuvexAcpAgent>> create_agent();
  base::Result<std::shared_ptr<NuvexAcpAgent>> create_agent_with_session_cwd(
      std::optional<std::filesystem::path> session_cwd);

 private:
  AcpServerFactoryConfig config_;
  std::filesystem::path data_dir_;
  std::shared_ptr<execution::ActiveRunRegistry> active_runs_;
  std::shared_ptr<LiveVoiceService> live_voice_;
  SchedulerFactory make_scheduler_;
  // Held by the one caller building the scheduler.
  std::mutex scheduler_permit_;
  mutable std::mutex scheduler_mu_;
  SchedulerHandle scheduler_;
  std::mutex storage_mu_;
  std::shared_ptr<session::SessionStorage> storage_;
};

}  // namespace nuvex::acp
