#pragma once

// The extensions of one agent: every MCP server, built-in server and
// platform extension it currently uses, under their keys, in the order they
// were first added. The manager connects, restarts, moves and removes them
// and hands each turn a lease, a fixed snapshot of the extensions that serve
// the turn's working directory.
//
// Threading: every operation may be called from any thread. Three locks,
// always taken in this order and never the other way round:
//   mutation lock  serialises the changes a session asks for (tool
//                  mutations, `update_working_dir`);
//   session gate   read by whatever reads a session's working directory and
//                  acts on it (adding, leases), written by
//                  `update_working_dir`, so no lease or addition sees a
//                  half-moved set;
//   table lock     guards the table itself, held only for lookups, copies
//                  and swaps, never while connecting, reading the session
//                  store or waiting for a server.
// Clients are released outside every lock: ending a child process may wait.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancellation.hpp"
#include "core/agents/extension/extension_error.hpp"
#include "core/agents/extension_manager/client_factories.hpp"
#include "core/agents/extension_manager/extension.hpp"
#include "core/agents/extension_manager/lease.hpp"
#include "core/agents/extension_manager/mutation.hpp"
#include "core/agents/extension_manager/stdio.hpp"
#include "core/agents/mcp_client/connect_context.hpp"
#include "core/agents/tool_call_context.hpp"
#include "core/session/session.hpp"
#include "core/session/session_manager.hpp"

namespace nuvex::agents::extension_manager {

using extension::ExtensionResult;
using stdio::Container;

// A request's time-out in seconds: the extension's own, else the setting
// NUVEX_DEFAULT_EXTENSION_TIMEOUT, else 300.
std::uint64_t resolve_timeout(std::optional<std::uint64_t> seconds);

// A platform extension kept out of the lists users pick from.
bool is_hidden_extension(std::string_view name);

class ExtensionManager : public std::enable_shared_from_this<ExtensionManager> {
 public:
  struct Options {
    std::shared_ptr<providers::ProviderSlot> provider{};
    std::shared_ptr<session::SessionManager> sessions{};
    // The scheduler, for the platform extension that needs it.
    std::shared_ptr<ScheduleTool> service{};
    std::string client_name = "nuvex-cli";
    mcp_client::NuvexMcpClientCapabilities capabilities{};
    // For the developer extension's shell: probe the login shell's PATH in
    // the background.
    bool login_path_probe = false;
  };

  // Platform extensions get a weak handle to the manager, so it lives in a
  // shared handle.
  static std::shared_ptr<ExtensionManager> create(Options options);

  // The connect step: resolves `config`, leaves an extension running that
  // is unchanged (as configured, as resolved, same directory), otherwise
  // connects a new one and installs it under the key. With `expected`, the
  // new one is installed only if the table still holds that very extension
  // under the key; otherwise it is released and the call still succeeds. A
  // failed connect leaves an older extension of the key serving. A server's
  // start is its handshake and its first tool listing, each bounded by the
  // extension's time-out; one that does not answer either has not started.
  // Cancelling `token` ends a connect still starting.
  ExtensionResult<void> add_extension_if_current(const config::ExtensionConfig& config,
                                                 std::optional<std::filesystem::path> working_dir,
                                                 const std::optional<Container>& container,
                                                 const std::optional<std::string>& session_id,
                                                 const std::shared_ptr<Extension>& expected = nullptr,
                                                 const base::CancellationToken& token = {});
  // A session's stored working directory, read once for several adds: no
  // change of the directory lands while the scope lives, so adds through
  // `add_extension_in` (from any thread) connect where the session is.
  class SessionScope {
   public:
    const std::filesystem::path& working_dir() const { return working_dir_; }

   private:
    friend class ExtensionManager;
    SessionScope(std::shared_lock<std::shared_mutex> gate, std::filesystem::path working_dir)
        : gate_(std::move(gate)), working_dir_(std::move(working_dir)) {}
    std::shared_lock<std::shared_mutex> gate_;
    std::filesystem::path working_dir_;
  };
  // `working_dir`: the session's directory as the caller holds its row
  // (read just before, nothing moving the session meanwhile); absent: read.
  ExtensionResult<SessionScope> enter_session(const std::string& session_id,
                                              std::optional<std::filesystem::path> working_dir = std::nullopt) const;
  ExtensionResult<void> add_extension_in(const SessionScope& scope, const config::ExtensionConfig& config,
                                         const std::optional<Container>& container, const std::string& session_id,
                                         const base::CancellationToken& token = {});
  // With a session id, in the session's stored working directory.
  ExtensionResult<void> add_extension(const config::ExtensionConfig& config,
                                      std::optional<std::filesystem::path> working_dir = std::nullopt,
                                      const std::optional<Container>& container = std::nullopt,
                                      const std::optional<std::string>& session_id = std::nullopt,
                                      const base::CancellationToken& token = {});
  // Installs a client the caller connected itself, replacing any of the key.
  void add_client(const config::ExtensionConfig& config, std::shared_ptr<mcp_client::McpClientTrait> client);
  // By the name's key; a name not loaded is no error.
  void remove_extension(std::string_view name);
  bool is_extension_enabled(std::string_view name) const;
  // As configured, in table order.
  std::vector<config::ExtensionConfig> get_extension_configs() const;

  // Stores `working_dir` as the session's and restarts every extension that
  // does not already run there. Every extension is visited; one failure is
  // returned as it is, several as one SetupError "<key>: <error>; ...".
  ExtensionResult<void> update_working_dir(const std::filesystem::path& working_dir, const std::string& session_id,
                                           const std::optional<Container>& container);

  ExtensionLease lease_for_working_dir(const std::string& session_id,
                                       std::optional<std::filesystem::path> working_dir) const;
  // In the session's stored directory; `fallback` when it cannot be read.
  ExtensionLease current_lease(const std::string& session_id,
                               std::optional<std::filesystem::path> fallback = std::nullopt) const;
  // The session read again (with messages when `session` has them; `session`
  // itself when that fails) and a lease in its directory.
  std::pair<session::Session, ExtensionLease> current_session_snapshot(const session::Session& session) const;
  // The type of a session whose row this manager has read (a session's type
  // never changes); nothing for one it has not read.
  std::optional<session::SessionType> known_session_type(std::string_view session_id) const;
  // The session's own row, read now (with its messages when asked), and a
  // lease in its directory; fails when the row cannot be read.
  base::Result<std::pair<session::Session, ExtensionLease>> session_snapshot(const std::string& session_id,
                                                                             bool with_messages = false) const;
  // A lease in `working_dir`, the session's directory as the caller holds
  // its row, taken as `current_lease` takes one but without reading the row.
  ExtensionLease lease_in(const std::string& session_id, const std::filesystem::path& working_dir) const;

  mcp_client::NuvexMcpClientCapabilities mcp_client_capabilities() const { return capabilities_; }
  // The client name servers are told at initialisation.
  const std::string& client_name() const { return options_.client_name; }
  // Whether MCP-app results get their interface resource attached.
  bool hydrate_mcp_apps() const;

  // The tool call's result, which applies an extension mutation that a
  // platform tool put into it once it has been run, then stores the
  // session's extension list. The other parts pass through unchanged.
  // Cancelling `token` (the call's) gives up an extension still starting.
  static ToolCallResult applying_mutation(std::shared_ptr<ExtensionManager> manager, ToolCallResult result,
                                          std::optional<std::string> container, std::string session_id,
                                          base::CancellationToken token);

  // Applies one mutation for the session and stores the extension list as
  // "enabled_extensions". When storing fails the table is put back as it
  // was, so the stored list and the running set never disagree.
  ExtensionResult<void> apply(const ExtensionMutation& mutation, const std::optional<std::string>& container,
                              const std::string& session_id, const base::CancellationToken& token = {});

 private:
  explicit ExtensionManager(Options options);

  // What one installation changed, so that it can be undone.
  struct Installed {
    std::shared_ptr<Extension> installed;  // null: nothing was installed
    std::shared_ptr<Extension> replaced;   // the entry it took the place of
  };
  ExtensionResult<Installed> connect_and_install(const config::ExtensionConfig& config,
                                                 std::optional<std::filesystem::path> working_dir,
                                                 const std::optional<Container>& container,
                                                 const std::optional<std::string>& session_id,
                                                 const std::shared_ptr<Extension>& expected,
                                                 const base::CancellationToken& token = {});
  ExtensionResult<std::shared_ptr<mcp_client::McpClientTrait>> connect_client(
      const config::ExtensionConfig& resolved, bool platform, const std::filesystem::path& process_dir,
      const std::optional<Container>& container, const std::optional<std::string>& session_id,
      const std::shared_ptr<std::atomic<std::uint64_t>>& tools_generation, const base::CancellationToken& token);
  mcp_client::ConnectContext connect_context(const std::filesystem::path& process_dir, std::uint64_t timeout,
                                             const std::shared_ptr<std::atomic<std::uint64_t>>& generation) const;
  std::optional<session::Session> read_session(const std::string& session_id, bool with_messages,
                                               std::string* error = nullptr) const;
  const std::shared_ptr<action_required::ActionRequiredManager>& action_required() const { return action_required_; }

  // Table helpers; the caller holds `table_mu_`.
  std::size_t find(std::string_view key) const;
  void invalidate_extension_manager_tools() const;

  const Options options_;
  const mcp_client::NuvexMcpClientCapabilities capabilities_;
  std::shared_ptr<action_required::ActionRequiredManager> action_required_;

  std::mutex mutation_mu_;
  mutable std::shared_mutex session_gate_;
  mutable std::mutex table_mu_;
  std::vector<std::shared_ptr<Extension>> table_;  // first-insertion order
  mutable std::mutex types_mu_;
  mutable std::map<std::string, session::SessionType, std::less<>> session_types_;
};

}  // namespace nuvex::agents::extension_manager
