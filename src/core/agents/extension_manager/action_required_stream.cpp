#include "core/agents/extension_manager/action_required_stream.hpp"

namespace nuvex::agents::extension_manager {

ActionRequiredStream ActionRequiredStream::open(std::shared_ptr<action_required::ActionRequiredManager> manager,
                                                const std::string& session_id,
                                                const std::string& tool_call_request_id) {
  auto registered = manager->register_action_required_stream(session_id, tool_call_request_id);
  return ActionRequiredStream(std::move(manager), std::move(registered));
}

ActionRequiredStream::ActionRequiredStream(ActionRequiredStream&& other) noexcept
    : manager_(std::move(other.manager_)), registered_(std::move(other.registered_)) {
  other.registered_.reset();
}

ActionRequiredStream& ActionRequiredStream::operator=(ActionRequiredStream&& other) noexcept {
  if (this != &other) {
    unregister();
    manager_ = std::move(other.manager_);
    registered_ = std::move(other.registered_);
    other.registered_.reset();
  }
  return *this;
}

ActionRequiredStream::~ActionRequiredStream() { unregister(); }

void ActionRequiredStream::unregister() noexcept {
  if (!registered_ || !manager_) return;
  manager_->unregister_action_required_stream(registered_->registration);
  registered_.reset();
}

std::optional<conversation::Message> ActionRequiredStream::next(const base::CancellationToken& token) {
  if (!registered_) return std::nullopt;
  auto message = registered_->receiver.recv(token);
  if (!message) return std::nullopt;
  return std::move(*message);
}

base::Stream<conversation::Message> ActionRequiredStream::into_stream() && {
  return base::Stream<conversation::Message>([self = std::make_shared<ActionRequiredStream>(std::move(*this))](
                                                 const base::CancellationToken& token) { return self->next(token); });
}

}  // namespace nuvex::agents::extension_manager
