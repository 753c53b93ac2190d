#include "acp/live_voice.hpp"

namespace nuvex::acp {

std::expected<void, std::string> LiveVoiceService::eligible_provider(std::optional<std::string_view>,
                                                                     conversation::NuvexMode) const {
  return std::unexpected(std::string("Live voice provider is not configured"));
}

bool LiveVoiceService::stop_session_interaction(std::string_view) { return false; }

std::shared_ptr<LiveVoiceService> LiveVoiceService::from_config(
    std::shared_ptr<execution::ActiveRunRegistry> active_runs) {
  struct Unconfigured : LiveVoiceService {
    explicit Unconfigured(std::shared_ptr<execution::ActiveRunRegistry> runs) : LiveVoiceService(std::move(runs)) {}
  };
  return std::make_shared<Unconfigured>(std::move(active_runs));
}

}  // namespace nuvex::acp
