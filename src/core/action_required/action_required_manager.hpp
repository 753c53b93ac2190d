#pragma once

// The registry of user actions (elicitations) that running tool calls wait
// for. One lives beside each session storage so that every holder of that
// storage reaches the same pending requests.
//
// Two maps, each behind its own lock, never held together and never across a
// wait for the user:
// - streams: (session id, tool-call request id) -> the sending end of the
//   call's channel of action-required messages;
// - pending: request id -> the question waiting for its answer.
//
// Answering takes two steps that may run on different threads: a claim
// (which checks the request can still be answered) and its submit. A claim
// marks the request claimed rather than holding a lock, since a mutex must
// be unlocked by the thread that locked it. While a request is claimed, a
// second claimant and a waiter whose time-out (or cancel) came wait for the
// claim to submit or be dropped, so that an answer and giving up can never
// both win.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/cancellation.hpp"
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

// A question waiting for its answer. `mu` guards `responder` and `claimed`,
// only for short moments; `cv` wakes whoever waits for a claim to end.
struct PendingRequest {
  std::mutex mu;
  std::condition_variable cv;
  bool claimed = false;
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

// The exclusive right to answer one pending request, from `claim_response`
// until it submits or is dropped. It may be moved to, submitted on and
// dropped on any thread; a moved-from claim holds nothing.
class PendingResponseClaim {
 public:
  PendingResponseClaim(PendingResponseClaim&& other) noexcept;
  PendingResponseClaim& operator=(PendingResponseClaim&& other) noexcept;
  PendingResponseClaim(const PendingResponseClaim&) = delete;
  PendingResponseClaim& operator=(const PendingResponseClaim&) = delete;
  ~PendingResponseClaim();

  const std::string& request_id() const { return request_id_; }
  // Errors: "Request already completed: <id>", "Response channel closed".
  base::Result<void> submit(ElicitationOutcome outcome) &&;

 private:
  friend class ActionRequiredManager;
  PendingResponseClaim(std::string id, std::shared_ptr<PendingRequest> request)
      : request_id_(std::move(id)), request_(std::move(request)) {}
  void release();

  std::string request_id_;
  std::shared_ptr<PendingRequest> request_;  // null once submitted, released or moved from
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

  // Puts the question on the call's stream and waits for the answer. At the
  // time-out, or when `token` is cancelled, it gives up ("Timeout waiting for
  // user response", "Elicitation cancelled") unless a claim is under way, in
  // which case that claim decides.
  base::Result<ElicitationOutcome> request_and_wait(const std::string& session_id,
                                                    const std::string& tool_call_request_id, const std::string& message,
                                                    const base::Json& requested_schema,
                                                    std::chrono::milliseconds timeout,
                                                    const base::CancellationToken& token = {});

  // Errors: "Request not found: <id>".
  base::Result<std::shared_ptr<PendingRequest>> pending_request(const std::string& request_id) const;
  // Waits while another claim on the request is live. Errors: "Request not
  // found: <id>", "Request <id> belongs to session <stored>, not <given>",
  // "Response channel closed", "Request already completed: <id>".
  base::Result<PendingResponseClaim> claim_response(const std::string& request_id, const std::string& session_id);

 private:
  mutable std::mutex streams_mu_;
  std::map<std::pair<std::string, std::string>, std::pair<std::uint64_t, base::Sender<conversation::Message>>> streams_;
  std::uint64_t next_registration_ = 1;
  mutable std::shared_mutex pending_mu_;
  std::map<std::string, std::shared_ptr<PendingRequest>> pending_;
};

}  // namespace nuvex::action_required
