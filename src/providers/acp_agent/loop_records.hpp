#pragma once

// What the external-agent provider, its loop thread and the connection's
// handlers share: the agent's configuration, the updates of a prompt, and
// the records each side reads and swaps under its own lock (never held
// across a wait).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "acp_sdk/client_side.hpp"
#include "acp_sdk/types/mcp_server.hpp"
#include "acp_sdk/types/permission.hpp"
#include "acp_sdk/types/prompt.hpp"
#include "acp_sdk/types/session_update.hpp"
#include "base/channel.hpp"
#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/oneshot.hpp"
#include "jsonrpc/peer.hpp"
#include "providers/acp_agent/modes.hpp"
#include "providers/cli_child.hpp"

namespace nuvex::providers::acp_agent {

struct AcpProviderConfig {
  // Resolved already.
  std::filesystem::path command;
  std::vector<std::string> args{};
  // Set in the child's environment (after the secrets are removed).
  std::vector<std::pair<std::string, std::string>> env{};
  // Announced to the agent as its sessions' folder; the child itself starts
  // in this program's folder.
  std::filesystem::path work_dir{};
  std::vector<acp_sdk::McpServer> mcp_servers{};
  std::optional<std::string> session_mode_id{};
  // Applied, in order, to every session the agent opens.
  std::vector<std::pair<std::string, std::string>> config_options{};
  std::optional<std::string> model_config_id{};
  ModeMapping mode_mapping{};
  // Shown in errors ("Chat mode is not available with Amp: ...").
  std::string display_name{};
  // Whether the mapping's chat entry is a mode in which the agent only
  // reads; without one, chat is refused rather than quietly running tools.
  bool has_read_only_mode = true;
  std::function<void(const acp_sdk::SessionNotification&)> notification_observer{};
  // How long a prompt may go without a word from the agent, while none of
  // its messages waits on this side, before the agent is taken for hung.
  std::chrono::milliseconds silence = cli::kSilenceBound;
};

struct AccumulatedToolCall {
  std::vector<acp_sdk::ToolCallContent> content;
  std::optional<base::Json> raw_output;
};

// What the loop hands the stream of the prompt in progress.
struct AcpUpdate {
  struct Text {
    acp_sdk::TextContent content;
  };
  struct Thought {
    std::string text;
  };
  struct ToolCallStart {
    std::string id;
    std::string title;
    acp_sdk::ToolKind kind;
    std::optional<base::Json> raw_input;
  };
  struct ToolCallComplete {
    std::string id;
    std::optional<std::vector<acp_sdk::ToolCallContent>> content;
    std::optional<base::Json> raw_output;
    bool failed = false;
  };
  struct PermissionRequest {
    acp_sdk::RequestPermissionRequest request;
    std::shared_ptr<base::OneshotSender<acp_sdk::RequestPermissionResponse>> answer;
  };
  struct Complete {
    acp_sdk::PromptResponse response;
  };
  struct Error {
    jsonrpc::ErrorObject error;
    // The agent went quiet and was stopped: no refusal to try again without
    // the memo.
    bool silent = false;
  };
  std::variant<Text, Thought, ToolCallStart, ToolCallComplete, PermissionRequest, Complete, Error> value;
};

// The prompt's update channel holds this many; the loop waits for room
// rather than lose a tool result or the usage.
inline constexpr std::size_t kUpdateCapacity = 64;
inline constexpr std::size_t kRequestCapacity = 32;

// The records shared by the provider, the loop thread and the handlers.
// When the agent was last heard from during a prompt: a message, or a sign
// of life its program gives besides (standard error, real work by its group:
// an agent whose tool runs a long build may send nothing). While one of its
// messages is being handled (a permission question waiting on the user, an
// update waiting for room in the turn's channel) the agent waits on this
// side, and its quiet does not count.
class AgentHearing {
 public:
  // The latest of those other signs, the group looked at when the last look
  // is `look_every` old.
  using OtherSigns = std::function<base::Clock::time_point(std::chrono::milliseconds look_every)>;

  // Marks a message of the agent from now until the scope ends.
  class Scope {
   public:
    explicit Scope(AgentHearing& hearing) : hearing_(&hearing) { hearing_->enter(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { hearing_->leave(); }

   private:
    AgentHearing* hearing_;
  };

  // Set before the agent's first prompt; none for an agent without a
  // program of its own.
  void also_heed(OtherSigns signs) { other_signs_ = std::move(signs); }
  // The prompt was sent: its quiet counts from now.
  void restart();
  // When the agent will have been quiet for `bound` if nothing comes; none
  // while one of its messages is being handled. Asked at least every
  // `cli::life_check_period(bound)`, so that its program's CPU time is seen.
  base::Deadline quiet_until(std::chrono::milliseconds bound) const;

 private:
  void enter();
  void leave();

  mutable std::mutex lock_;
  base::Clock::time_point last_ = base::Clock::now();
  int handling_ = 0;
  OtherSigns other_signs_;
};

struct LoopShared {
  std::mutex mode_lock;
  conversation::NuvexMode nuvex_mode = conversation::NuvexMode::Approve;
  // The mode an `update_mode` is putting the agent in: its report is no drift.
  std::optional<conversation::NuvexMode> requested_mode;
  // The agent reported a looser mode than the session's: the next turn puts
  // it back first.
  std::atomic<bool> mode_drifted{false};

  std::mutex tool_calls_lock;
  std::map<std::string, AccumulatedToolCall, std::less<>> tool_calls;

  std::mutex updates_lock;
  std::optional<base::Sender<AcpUpdate>> updates;
  // Signalled when the prompt in progress has ended (`updates` reset).
  std::condition_variable prompt_ended;

  std::mutex session_lock;
  std::optional<std::string> session_id;

  AgentHearing hearing;

  std::atomic<std::uint64_t> reported_context_limit{0};
  AcpEffortState effort_state;
  ReverseModeMapping reverse_mapping;

  // For "session/cancel" from a dropped stream while the loop thread waits
  // on the prompt.
  std::mutex connection_lock;
  std::weak_ptr<acp_sdk::ClientSideConnection> connection;

  conversation::NuvexMode mode() {
    std::lock_guard lk(mode_lock);
    return nuvex_mode;
  }
  std::optional<std::string> current_session() {
    std::lock_guard lk(session_lock);
    return session_id;
  }
  // Sends "session/cancel" without waiting for anything but the write.
  void cancel_session(const std::string& session_id);
};

// The text of an agent's error: its message (the code when empty), then
// ": " and the compact data.
std::string acp_error_text(const jsonrpc::ErrorObject& error);
// The agent's error as this program's, with the object kept for callers
// that branch on its code.
base::Error acp_error(const jsonrpc::ErrorObject& error);
// A call's failure as an agent error object: the remote's own, else -32603
// with why no answer came.
jsonrpc::ErrorObject call_error_object(std::string_view method, const jsonrpc::CallError& error);

}  // namespace nuvex::providers::acp_agent
