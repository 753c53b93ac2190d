#include "acp/session_table.hpp"

#include <utility>

namespace nuvex::acp {

SessionTable::SessionTable(std::shared_ptr<const MethodContext> context, std::shared_ptr<Connection> connection)
    : context_(std::move(context)), connection_(std::move(connection)) {}

SessionTable::~SessionTable() = default;

void SessionTable::register_acp_session(const std::string& session_id, NuvexAcpSession session) {
  NuvexAcpSession replaced;  // released after the lock
  std::lock_guard lock(sessions_mu_);
  auto [it, inserted] = sessions_.try_emplace(session_id);
  replaced = std::exchange(it->second, std::move(session));
}

std::optional<NuvexAcpSession> SessionTable::remove_acp_session(std::string_view session_id) {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  NuvexAcpSession removed = std::move(it->second);
  sessions_.erase(it);
  return removed;
}

std::optional<NuvexAcpSession> SessionTable::find_acp_session(std::string_view session_id) const {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

bool SessionTable::mark_session_closed(const std::string& session_id) {
  std::lock_guard lock(closed_mu_);
  return closed_sessions_.insert(session_id).second;
}

bool SessionTable::unmark_session_closed(std::string_view session_id) {
  std::lock_guard lock(closed_mu_);
  auto it = closed_sessions_.find(session_id);
  if (it == closed_sessions_.end()) return false;
  closed_sessions_.erase(it);
  return true;
}

bool SessionTable::is_session_closed(std::string_view session_id) const {
  std::lock_guard lock(closed_mu_);
  return closed_sessions_.find(session_id) != closed_sessions_.end();
}

}  // namespace nuvex::acp
