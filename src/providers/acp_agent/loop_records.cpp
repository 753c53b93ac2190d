#include "providers/acp_agent/loop_records.hpp"

#include <fmt/format.h>

#include "acp_sdk/errors.hpp"

namespace nuvex::providers::acp_agent {

void AgentHearing::restart() {
  std::lock_guard lk(lock_);
  last_ = base::Clock::now();
}

base::Deadline AgentHearing::quiet_until(std::chrono::milliseconds bound) const {
  base::Clock::time_point last;
  {
    std::lock_guard lk(lock_);
    if (handling_ > 0) return std::nullopt;
    last = last_;
  }
  // Outside the lock: a look at the group reads /proc.
  if (other_signs_) last = std::max(last, other_signs_(cli::life_check_period(bound)));
  return last + bound;
}

void AgentHearing::enter() {
  std::lock_guard lk(lock_);
  ++handling_;
  last_ = base::Clock::now();
}

void AgentHearing::leave() {
  std::lock_guard lk(lock_);
  --handling_;
  last_ = base::Clock::now();
}

void LoopShared::cancel_session(const std::string& id) {
  std::shared_ptr<acp_sdk::ClientSideConnection> live;
  {
    std::lock_guard lk(connection_lock);
    live = connection.lock();
  }
  if (!live) return;
  acp_sdk::CancelNotification cancel;
  cancel.session_id = id;
  (void)live->cancel(cancel);
}

std::string acp_error_text(const jsonrpc::ErrorObject& error) {
  std::string text = error.message.empty() ? std::to_string(error.code) : error.message;
  if (error.data) text += ": " + base::to_compact(*error.data);
  return text;
}

base::Error acp_error(const jsonrpc::ErrorObject& error) { return base::Error::of(error, acp_error_text(error)); }

jsonrpc::ErrorObject call_error_object(std::string_view method, const jsonrpc::CallError& error) {
  if (error.kind == jsonrpc::CallError::Kind::Remote) return error.remote;
  const std::string why = error.detail.empty() ? "connection closed" : error.detail;
  return acp_sdk::internal_error(fmt::format("response to `{}` never received: {}", method, why));
}

}  // namespace nuvex::providers::acp_agent
