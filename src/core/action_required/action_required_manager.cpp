#include "core/action_required/action_required_manager.hpp"

#include "base/deadline.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"

namespace nuvex::action_required {

namespace {

using conversation::Message;
using OutcomeReceiver = base::OneshotReceiver<ElicitationOutcome>;

// Callers pass "as long as it takes" as a huge duration; a deadline past the
// clock's range means exactly that instead of wrapping into the past.
base::Deadline deadline_for(std::chrono::milliseconds timeout) {
  const auto now = base::Clock::now();
  if (timeout <= std::chrono::milliseconds::zero()) return now;
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::time_point::max() - now);
  if (timeout >= room) return std::nullopt;
  return now + std::chrono::duration_cast<base::Clock::duration>(timeout);
}

base::Result<ElicitationOutcome> finish_waiting(const std::string& request_id,
                                                base::Expected<ElicitationOutcome, base::WaitError> delivered) {
  if (delivered) return std::move(*delivered);
  base::log::warn("Response channel closed for request: " + request_id);
  return base::fail("Response channel closed");
}

base::Result<ElicitationOutcome> wait_for_response(const std::string& request_id, PendingRequest& request,
                                                   OutcomeReceiver& receiver, std::chrono::milliseconds timeout,
                                                   const base::CancellationToken& token) {
  auto delivered = receiver.recv(token, deadline_for(timeout));
  if (delivered) return finish_waiting(request_id, std::move(delivered));
  const auto why = delivered.error();
  if (why != base::WaitError::TimedOut && why != base::WaitError::Cancelled)
    return finish_waiting(request_id, std::move(delivered));

  {
    // A claim under way ends by submitting (the responder is then gone and
    // the answer on its way) or by being dropped (the request is as it was),
    // so once no claim is live the responder tells which.
    std::unique_lock lock(request.mu);
    request.cv.wait(lock, [&] { return !request.claimed; });
    if (request.responder) {
      auto given_up = std::move(request.responder);
      request.responder.reset();
      lock.unlock();
      if (why == base::WaitError::Cancelled) {
        base::log::warn("Elicitation cancelled: " + request_id);
        return std::unexpected(base::cancelled_error("Elicitation cancelled"));
      }
      base::log::warn("Timeout waiting for response: " + request_id);
      return base::fail("Timeout waiting for user response");
    }
  }
  return finish_waiting(request_id, receiver.recv());
}

}  // namespace

PendingResponseClaim::PendingResponseClaim(PendingResponseClaim&& other) noexcept
    : request_id_(std::move(other.request_id_)), request_(std::move(other.request_)) {}

PendingResponseClaim& PendingResponseClaim::operator=(PendingResponseClaim&& other) noexcept {
  if (this != &other) {
    release();
    request_id_ = std::move(other.request_id_);
    request_ = std::move(other.request_);
  }
  return *this;
}

PendingResponseClaim::~PendingResponseClaim() { release(); }

void PendingResponseClaim::release() {
  if (!request_) return;
  {
    std::lock_guard lock(request_->mu);
    request_->claimed = false;
    request_->cv.notify_all();
  }
  request_.reset();
}

base::Result<void> PendingResponseClaim::submit(ElicitationOutcome outcome) && {
  std::optional<base::OneshotSender<ElicitationOutcome>> responder;
  {
    std::lock_guard lock(request_->mu);
    responder.swap(request_->responder);
    request_->claimed = false;
    request_->cv.notify_all();
  }
  request_.reset();
  if (!responder) return base::fail("Request already completed: " + request_id_);
  if (!responder->send(std::move(outcome))) return base::fail("Response channel closed");
  return {};
}

RegisteredStream ActionRequiredManager::register_action_required_stream(const std::string& session_id,
                                                                        const std::string& tool_call_request_id) {
  auto [sender, receiver] = base::channel<Message>(kActionRequiredCapacity);
  std::optional<base::Sender<Message>> replaced;
  std::uint64_t token = 0;
  {
    std::lock_guard lock(streams_mu_);
    token = next_registration_++;
    auto [it, inserted] = streams_.try_emplace({session_id, tool_call_request_id}, token, sender);
    if (!inserted) {
      replaced.emplace(std::move(it->second.second));
      it->second = {token, std::move(sender)};
    }
  }
  // A request in flight may still hold a copy of the old sender; closing
  // rather than merely dropping ours ends the old stream after what it has
  // queued, whoever else holds a copy.
  if (replaced) replaced->close();
  return RegisteredStream{std::move(receiver), StreamRegistration{session_id, tool_call_request_id, token}};
}

bool ActionRequiredManager::has_action_required_stream(const std::string& session_id,
                                                       const std::string& tool_call_request_id) const {
  std::lock_guard lock(streams_mu_);
  return streams_.contains({session_id, tool_call_request_id});
}

void ActionRequiredManager::unregister_action_required_stream(const StreamRegistration& registration) {
  std::optional<base::Sender<Message>> removed;  // released after the lock
  std::lock_guard lock(streams_mu_);
  auto it = streams_.find({registration.session_id, registration.tool_call_request_id});
  if (it == streams_.end() || it->second.first != registration.token) return;
  removed.emplace(std::move(it->second.second));
  streams_.erase(it);
}

base::Result<ElicitationOutcome> ActionRequiredManager::request_and_wait(
    const std::string& session_id, const std::string& tool_call_request_id, const std::string& message,
    const base::Json& requested_schema, std::chrono::milliseconds timeout, const base::CancellationToken& token) {
  std::optional<base::Sender<Message>> stream;
  {
    std::lock_guard lock(streams_mu_);
    if (auto it = streams_.find({session_id, tool_call_request_id}); it != streams_.end())
      stream.emplace(it->second.second);
  }
  if (!stream) return base::fail("Tool call request not found for elicitation: " + tool_call_request_id);

  auto request_id = base::uuid_v4();
  auto [responder, receiver] = base::oneshot<ElicitationOutcome>();
  auto request = std::make_shared<PendingRequest>();
  request->session_id = session_id;
  request->responder.emplace(std::move(responder));
  {
    std::unique_lock lock(pending_mu_);
    pending_.insert_or_assign(request_id, request);
  }
  auto remove_pending = [&] {
    std::shared_ptr<PendingRequest> removed;  // released after the lock
    std::unique_lock lock(pending_mu_);
    if (auto it = pending_.find(request_id); it != pending_.end()) {
      removed = std::move(it->second);
      pending_.erase(it);
    }
  };

  auto question = Message::assistant().with_content(
      conversation::ActionRequired{conversation::ElicitationRequestAction{request_id, message, requested_schema}});
  auto sent = stream->try_send(std::move(question));
  // Our copy must not keep the call's stream open while we wait.
  stream.reset();
  if (!sent) {
    remove_pending();
    const bool full = sent.error().reason == base::TryError::Full;
    return base::fail(std::string("Tool call action-required ") + (full ? "stream is full" : "stream closed") + ": " +
                      tool_call_request_id);
  }

  auto outcome = wait_for_response(request_id, *request, receiver, timeout, token);
  remove_pending();
  return outcome;
}

base::Result<std::shared_ptr<PendingRequest>> ActionRequiredManager::pending_request(
    const std::string& request_id) const {
  std::shared_lock lock(pending_mu_);
  auto it = pending_.find(request_id);
  if (it == pending_.end()) return base::fail("Request not found: " + request_id);
  return it->second;
}

base::Result<PendingResponseClaim> ActionRequiredManager::claim_response(const std::string& request_id,
                                                                         const std::string& session_id) {
  auto request = NUVEX_TRY(pending_request(request_id));
  std::unique_lock lock(request->mu);
  request->cv.wait(lock, [&] { return !request->claimed; });
  if (request->session_id != session_id)
    return base::fail("Request " + request_id + " belongs to session " + request->session_id + ", not " + session_id);
  if (request->responder && request->responder->is_closed()) {
    auto dropped = std::move(request->responder);
    request->responder.reset();
    lock.unlock();
    return base::fail("Response channel closed");
  }
  if (!request->responder) return base::fail("Request already completed: " + request_id);
  request->claimed = true;
  lock.unlock();
  return PendingResponseClaim(request_id, std::move(request));
}

}  // namespace nuvex::action_required
