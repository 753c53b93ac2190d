#pragma once

// The messaging gateways of one process: the manager makes the gateway for a
// configuration, runs its receive loop on a thread of its own with the
// handler that serves it, keeps the running ones by type, stops them,
// reports their status, draws pairing codes and saves configurations so that
// the status listing (and a later start) knows them.
//
// The running set is this process's only: a gateway another process runs is
// not running as far as this manager is concerned (the `gateway` command
// learns of those through their lock files). Saved configurations are never
// started by themselves.
//
// Threading: the running set is guarded by a reader-writer lock held only
// for lookups and for inserting or removing an entry; never while a gateway
// validates, a handler denies approvals or a loop is joined.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "core/gateway/gateway.hpp"
#include "core/gateway/handler/gateway_handler.hpp"

namespace nuvex::execution {
class AgentManager;
}

namespace nuvex::gateway {

class PairingStore;
class InFlightSink;

// The gateway for a configuration: only "telegram" is known; any other type
// fails with "Unknown gateway type: <type>".
base::Result<std::shared_ptr<Gateway>> create_gateway(const GatewayConfig& config);

// One paired user as the status listing shows it.
struct PairedUserInfo {
  std::string platform;
  std::string user_id;
  std::optional<std::string> display_name;
  std::string session_id;
  std::int64_t paired_at = 0;  // Unix seconds, UTC
};

// One row of the status listing.
struct GatewayStatus {
  std::string gateway_type;
  bool running = false;
  std::vector<PairedUserInfo> paired_users;
  std::map<std::string, std::string> info;  // empty for a gateway that is not running
};

struct PairingCode {
  std::string code;
  std::int64_t expires_at = 0;  // Unix seconds, UTC
};

class GatewayManager {
 public:
  // Loads the saved pairings; the running set starts empty.
  static std::shared_ptr<GatewayManager> create(std::shared_ptr<execution::AgentManager> agent_manager);

  GatewayManager(std::shared_ptr<execution::AgentManager> agent_manager, std::shared_ptr<PairingStore> pairing_store);
  GatewayManager(const GatewayManager&) = delete;
  GatewayManager& operator=(const GatewayManager&) = delete;
  // Running loops are not stopped here: their owner calls `stop_all`. A loop
  // still running then is detached and ends with the process.
  ~GatewayManager();

  // Starts the gateway and saves its configuration; a gateway whose
  // configuration cannot be saved keeps running, and the save's error is
  // returned.
  base::Result<void> start_gateway(const GatewayConfig& config, std::shared_ptr<Gateway> gateway);
  // Starts the gateway without saving anything (the desktop channel).
  base::Result<void> start_ephemeral_gateway(const GatewayConfig& config, std::shared_ptr<Gateway> gateway);

  // Denies the open approvals, cancels the loop and joins it. "Gateway
  // '<type>' is not running" when this manager runs no such gateway.
  base::Result<void> stop_gateway(const std::string& gateway_type);
  void stop_all();

  // One row per running gateway (with its paired users) and per saved
  // configuration that is not running, sorted by type byte by byte.
  std::vector<GatewayStatus> status() const;

  // Draws a code valid for 300 s and stores it as pending for the type.
  base::Result<PairingCode> generate_pairing_code(const std::string& gateway_type);

  // Forgets the user's pairing, if any, and saves the pairings.
  base::Result<void> unpair_user(const PlatformUser& user);

  // The paired users of one platform, as the status listing shows them.
  std::vector<PairedUserInfo> paired_users(const std::string& platform) const;

  // The platform configuration goes to the secret "gateway_platform_config_"
  // + type, the rest to the setting "gateway_configs" (one entry per type,
  // the newest last).
  static base::Result<void> save_config(const GatewayConfig& config);
  // The saved configurations whose secret can be read, with the saved allowed
  // ids in their platform configuration. Never fails.
  static std::vector<GatewayConfig> load_saved_configs();

 private:
  struct Instance {
    GatewayConfig config;
    std::shared_ptr<GatewayHandler> handler;
    // What the loop hands messages to: the handler, counting the messages
    // being handled, so that a stop can let them finish.
    std::shared_ptr<InFlightSink> sink;
    std::shared_ptr<Gateway> gateway;
    base::CancellationToken token;
    std::thread thread;
  };

  base::Result<void> start_gateway_internal(const GatewayConfig& config, std::shared_ptr<Gateway> gateway);
  static void stop_instance(Instance& instance);

  std::shared_ptr<execution::AgentManager> agent_manager_;
  std::shared_ptr<PairingStore> pairing_store_;
  mutable std::shared_mutex running_mutex_;
  std::map<std::string, Instance> running_;
  // Types between their check and their insertion, so that two overlapping
  // starts of one type cannot both register.
  std::vector<std::string> starting_;
};

// The allowed user ids saved for a type; none when nothing is saved, no
// entry has the type, or the entry has none. A saved setting that cannot be
// read is an error naming where it failed ("Invalid gateway_configs setting
// at [0].allowed_user_ids[1]: ..."), never an absent list.
base::Result<std::optional<std::vector<std::string>>> saved_allowed_user_ids(const std::string& gateway_type);

}  // namespace nuvex::gateway
