#include "core/agents/extension_manager/lease.hpp"

#include <algorithm>
#include <atomic>

namespace nuvex::agents::extension_manager {

namespace {
std::atomic<std::uint64_t> next_lease_id{1};
}  // namespace

LeaseId LeaseId::next() { return LeaseId{next_lease_id.fetch_add(1, std::memory_order_relaxed)}; }

ExtensionLease::ExtensionLease(std::string session_id_, std::optional<std::filesystem::path> working_dir_,
                               std::vector<std::shared_ptr<Extension>> extensions_,
                               std::shared_ptr<action_required::ActionRequiredManager> action_required_, bool mcp_apps_)
    : id(LeaseId::next()),
      session_id(std::move(session_id_)),
      working_dir(std::move(working_dir_)),
      extensions(std::move(extensions_)),
      action_required(std::move(action_required_)),
      mcp_apps(mcp_apps_) {
  std::ranges::stable_sort(extensions, {}, [](const auto& e) { return e->key; });
}

}  // namespace nuvex::agents::extension_manager
