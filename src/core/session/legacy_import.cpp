#include "core/session/session_manager.hpp"

namespace nuvex::session {

void SessionStorage::import_legacy(Pool&, const std::filesystem::path&) {}

}  // namespace nuvex::session
