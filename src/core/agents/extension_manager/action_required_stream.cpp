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
  using Stream = base::Stream<conversation::Message>;
  if (!registered_) return Stream::from_vector({});
  // Read from the channel itself (a copy of the receiver shares its queue),
  // so the stream can be read without blocking; the registration lives as
  // long as the stream.
  auto self = std::make_shared<ActionRequiredStream>(std::move(*this));
  base::Receiver<conversation::Message> receiver = self->registered_->receiver;
  return Stream::from_receiver(std::move(receiver), std::move(self));
}

}  // namespace nuvex::agents::extension_manager
