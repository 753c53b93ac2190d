#pragma once

// The process-wide live voice service the ACP agents share. This build has
// no realtime voice provider: the service refuses every interaction and has
// none to stop.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "core/execution/active_run.hpp"
#include "provider_types/conversation/permission.hpp"

namespace nuvex::acp {

class LiveVoiceService {
 public:
  virtual ~LiveVoiceService() = default;

  // Whether live voice can be offered for the session (or at all when none is
  // given); the refusal is a text for the client.
  virtual std::expected<void, std::string> eligible_provider(std::optional<std::string_view> session_id,
                                                             conversation::NuvexMode mode) const;
  // Ends the session's interaction; false when it has none.
  virtual bool stop_session_interaction(std::string_view session_id);

  // The service the settings describe, sharing `active_runs` with the agents.
  static std::shared_ptr<LiveVoiceService> from_config(std::shared_ptr<execution::ActiveRunRegistry> active_runs);

 protected:
  explicit LiveVoiceService(std::shared_ptr<execution::ActiveRunRegistry> active_runs)
      : active_runs_(std::move(active_runs)) {}
  std::shared_ptr<execution::ActiveRunRegistry> active_runs_;
};

}  // namespace nuvex::acp
