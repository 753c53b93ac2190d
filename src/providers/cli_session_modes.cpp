#include "providers/cli_session_modes.hpp"

#include <mutex>

#include "provider_types/session_context/session_context.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

void SessionModes::record(std::string_view session_id, conversation::NuvexMode mode) const {
  std::unique_lock lk(lock_);
  modes_.insert_or_assign(std::string(session_id), mode);
}

conversation::NuvexMode SessionModes::current() const {
  const std::string session_id = session_context::current_session_id().value_or(std::string());
  {
    std::shared_lock lk(lock_);
    if (auto it = modes_.find(session_id); it != modes_.end()) return it->second;
  }
  return config::Config::global().effective_nuvex_mode();
}

}  // namespace nuvex::providers
