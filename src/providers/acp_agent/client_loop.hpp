#pragma once

// The client side of one external ACP agent: its program started as a child
// (own process group, no secrets in its environment), one loop thread that
// sends every request to it, and the handlers for what it sends back.
//
// Threads: the loop thread takes `ClientRequest`s one at a time and makes
// blocking typed calls; session updates are handled on the connection's
// reader thread in arrival order; permission requests run as connection
// tasks and wait on a oneshot for the turn's answer.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "acp_sdk/types/initialize.hpp"
#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/oneshot.hpp"
#include "jsonrpc/transport.hpp"
#include "providers/acp_agent/loop_records.hpp"
#include "providers/acp_agent/requests.hpp"

namespace nuvex::providers::acp_agent {

// A started agent as the loop holds it: the transport of its connection,
// what ends the agent once that connection is over, and the signs of life
// its program gives besides its messages (none for an agent in process).
struct AgentLink {
  std::unique_ptr<jsonrpc::Transport> transport;
  std::function<void()> stop;
  AgentHearing::OtherSigns other_signs{};
};

// Starts the agent a configuration names.
using AgentStarter = std::function<base::Result<AgentLink>(const AcpProviderConfig&)>;

// The standard starter: the configured program as a child in its own
// process group, without this program's secrets, its standard error going
// to the log; stopping kills the group and reaps the child.
base::Result<AgentLink> start_agent_program(const AcpProviderConfig& config);

// The loop thread's body: starts the agent, serves it until the queue
// closes or the connection ends, then stops the agent.
void run_client_loop(AcpProviderConfig config, AgentStarter start, std::shared_ptr<LoopShared> shared,
                     base::Receiver<ClientRequest> requests,
                     base::OneshotSender<base::Result<acp_sdk::InitializeResponse>> initialized);

// Splits the agent's standard error into lines for the log: a line feed
// ends a line, a lone trailing carriage return is dropped, a line longer
// than 8192 bytes goes out in pieces, invalid UTF-8 shows as U+FFFD.
class StderrLines {
 public:
  static constexpr std::size_t kMaxLine = 8192;
  explicit StderrLines(std::function<void(std::string_view)> emit);
  // An empty piece flushes what is buffered (the end of the stream).
  void feed(std::string_view piece);

 private:
  void emit_line();
  std::function<void(std::string_view)> emit_;
  std::string buffer_;
};

// Logs one line under "nuvex::acp::child::stderr".
void log_stderr_line(std::string_view line);

}  // namespace nuvex::providers::acp_agent
