#pragma once

// The registry of user actions (elicitations) that running tool calls wait
// for. One lives beside each session storage so that every holder of that
// storage reaches the same pending requests.
//
// Two maps, each behind its own lock, never held together and never across a
// wait for the user:
// - streams: (session id, tool-call request id) -> the sending end of the
//   call's channel of action-required messages;
// - pending: request id -> the question waiting for its answer, each behind a
//   lock of its own that a claim holds until it submits, so that an answer
//   and the time-out can never both win.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/oneshot.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::action_required {

inline constexpr std::size_t kActionRequiredCapacity = 8;

// The user's answer to an elicitation.
struct ElicitationOutcome {
  enum class Kind { Accept, Decline, Cancel };
  Kind kind = Kind::Cancel;
  base::Json content{};  // the accepted content; null otherwise

  static ElicitationOutcome accept(base::Json content) { return {Kind::Accept, std::move(content)}; }
  static ElicitationOutcome decline() { return {Kind::Decline, {}}; }
  static ElicitationOutcome cancel() { return {Kind::Cancel, {}}; }
  bool operator==(const ElicitationOutcome&) const = default;
};

// A question waiting for its answer. `mu` guards `responder`; a claim holds
// it from `claim_response` to `submit`.
struct PendingRequest {
  std::mutex mu;
  std::string session_id;
  std::optional<base::OneshotSender<ElicitationOutcome>> responder;
};

// One registration of a tool call's stream.
struct StreamRegistration {
  std::string session_id;
  std::string tool_call_request_id;
  std::uint64_t token = 0;
};

struct RegisteredStream {
  base::Receiver<conversation::Message> receiver;
  StreamRegistration registration;
};

class ActionRequiredManager;

// Holds the lock of one pending request until it submits or is dropped.
class PendingResponseClaim {
 public:
  PendingResponseClaim(PendingResponseClaim&&) noexcept = default;
  const std::string& request_id() const { return request_id_; }
  // Errors: "Request already completed: <id>", "Response channel closed".
  base::Result<void> submit(ElicitationOutcome outcome) &&;

 private:
  friend class ActionRequiredManager;
  PendingResponseClaim(std::string id, std::shared_ptr<PendingRequest> request, std::unique_lock<std::mutex> lock)
      : request_id_(std::move(id)), request_(std::move(request)), lock_(std::move(lock)) {}
  std::string request_id_;
  std::shared_ptr<PendingRequest> request_;
  std::unique_lock<std::mutex> lock_;
};

class ActionRequiredManager {
 public:
  ActionRequiredManager() = default;
  ActionRequiredManager(const ActionRequiredManager&) = delete;
  ActionRequiredManager& operator=(const ActionRequiredManager&) = delete;

  // Creates the call's channel (8 messages), stores its sender under the pair
  // (closing an older one there) and returns the receiving end with the
  // registration.
  RegisteredStream register_action_required_stream(const std::string& session_id,
                                                   const std::string& tool_call_request_id);
  bool has_action_required_stream(const std::string& session_id, const std::string& tool_call_request_id) const;
  // Removes the pair's entry only while it is still this registration.
  void unregister_action_required_stream(const StreamRegistration& registration);

  // Puts the question on the call's stream and waits for the answer.
  base::Result<ElicitationOutcome> request_and_wait(const std::string& session_id,
                                                    const std::string& tool_call_request_id,
                                                    const std::string& message, const base::Json& requested_schema,
                                                    std::chrono::milliseconds timeout);

  // Errors: "Request not found: <id>".
  base::Result<std::shared_ptr<PendingRequest>> pending_request(const std::string& request_id) const;
  base::Result<PendingResponseClaim> claim_response(const std::string& request_id, const std::string& session_id);

 private:
  mutable std::mutex streams_mu_;
  std::map<std::pair<std::string, std::string>, std::pair<std::uint64_t, base::Sender<conversation::Message>>> streams_;
  std::uint64_t next_registration_ = 1;
  mutable std::shared_mutex pending_mu_;
  std::map<std::string, std::shared_ptr<PendingRequest>> pending_;
};

}  // namespace nuvex::action_required
