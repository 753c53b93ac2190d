#pragma once

// The questions a tool call's server asks the user while the call runs, as a
// stream of messages. It is registered with the action-required manager for
// the call's (session, request id) and unregisters itself when dropped: at
// once, and only while the registration is still its own, so a later call
// with the same ids keeps its stream.

#include <memory>
#include <optional>

#include "base/cancellation.hpp"
#include "base/stream.hpp"
#include "core/action_required/action_required_manager.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::agents::extension_manager {

class ActionRequiredStream {
 public:
  // Registers a new stream for the pair with `manager`.
  static ActionRequiredStream open(std::shared_ptr<action_required::ActionRequiredManager> manager,
                                   const std::string& session_id, const std::string& tool_call_request_id);

  // A moved-from stream owns no registration.
  ActionRequiredStream(ActionRequiredStream&& other) noexcept;
  ActionRequiredStream& operator=(ActionRequiredStream&& other) noexcept;
  ActionRequiredStream(const ActionRequiredStream&) = delete;
  ActionRequiredStream& operator=(const ActionRequiredStream&) = delete;
  ~ActionRequiredStream();

  // The next question; none once the stream has ended (its sender replaced
  // or gone, what was queued yielded) or when `token` fires.
  std::optional<conversation::Message> next(const base::CancellationToken& token = {});

  // The same as a pull stream, for a tool call's result; the stream stays
  // registered until that is dropped.
  base::Stream<conversation::Message> into_stream() &&;

 private:
  ActionRequiredStream(std::shared_ptr<action_required::ActionRequiredManager> manager,
                       action_required::RegisteredStream registered)
      : manager_(std::move(manager)), registered_(std::move(registered)) {}
  void unregister() noexcept;

  std::shared_ptr<action_required::ActionRequiredManager> manager_;
  std::optional<action_required::RegisteredStream> registered_;
};

}  // namespace nuvex::agents::extension_manager
