#pragma once

// Every request this program sends to an external agent goes through one
// queue, taken by the loop thread one at a time: a prompt holds the loop
// until the agent answers it, so a mode change queued meanwhile follows it.

#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "acp_sdk/client_side.hpp"
#include "acp_sdk/types/initialize.hpp"
#include "acp_sdk/types/session.hpp"
#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/oneshot.hpp"
#include "providers/acp_agent/loop_records.hpp"

namespace nuvex::providers::acp_agent {

// A session as the agent described it when it was opened or loaded.
using SessionRecord = acp_sdk::NewSessionResponse;

struct ClientRequest {
  struct NewSession {
    base::OneshotSender<base::Result<SessionRecord>> reply;
  };
  struct LoadSession {
    std::string session_id;
    base::OneshotSender<base::Result<SessionRecord>> reply;
  };
  struct CloseSession {
    std::string session_id;
  };
  struct SetMode {
    std::string session_id;
    std::string mode_id;
    base::OneshotSender<base::Result<void>> reply;
  };
  struct SetConfigOption {
    std::string session_id;
    std::string config_id;
    std::string value;
    base::OneshotSender<base::Result<void>> reply;
  };
  struct Prompt {
    std::string session_id;
    std::vector<acp_sdk::ContentBlock> prompt;
    base::Sender<AcpUpdate> updates;
  };
  std::variant<NewSession, LoadSession, CloseSession, SetMode, SetConfigOption, Prompt> value;
};

// A silent agent must not hold a session's start, nor a mode or option
// change, for good. A prompt is bounded by the agent's silence instead
// (`AcpProviderConfig::silence`); permission answers keep no limit, they are
// the user's.
inline constexpr std::chrono::seconds kInitializeTimeout{30};
inline constexpr std::chrono::seconds kSessionTimeout{60};

// Why the loop ended early; the connection goes with it.
struct LoopEnd {
  base::Error error;
};

// Initialize, then every request until the queue closes (then the sessions
// an agent cannot load again are closed). Fails when initialize fails, a
// session's configured option is refused, a session call times out, or the
// agent goes quiet in a prompt.
base::Result<void> handle_requests(acp_sdk::ClientSideConnection& connection, const AcpProviderConfig& config,
                                   LoopShared& shared, base::Receiver<ClientRequest> requests,
                                   base::OneshotSender<base::Result<acp_sdk::InitializeResponse>> initialized);

// Sets each configured option on the session, in order.
base::Result<void> apply_session_config_options(acp_sdk::ClientSideConnection& connection, const std::string& session_id,
                                                const AcpProviderConfig& config, LoopShared& shared);
// Puts the session in the first candidate mode it offers for the session's
// approval mode.
base::Result<SessionRecord> apply_session_mode(acp_sdk::ClientSideConnection& connection, SessionRecord record,
                                               const AcpProviderConfig& config, LoopShared& shared);

}  // namespace nuvex::providers::acp_agent
