#include "core/agents/extension_manager/lease.hpp"

#include <algorithm>
#include <atomic>

#include "base/log.hpp"
#include "base/task_pool.hpp"
#include "store/config/extension_config.hpp"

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


const CatalogEntry* ToolCatalog::get(std::string_view exposed_name) const {
  auto it = index_.find(exposed_name);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

bool ToolCatalog::insert(CatalogEntry entry) {
  auto [it, inserted] = index_.try_emplace(entry.tool->name, entries_.size());
  if (!inserted) return false;
  entries_.push_back(std::move(entry));
  return true;
}

namespace {

bool announces_resources(const Extension& extension) {
  return extension.server_info && extension.server_info->capabilities.is_object() &&
         extension.server_info->capabilities.contains("resources");
}

ToolCatalog build_catalog(const ExtensionLease& lease) {
  const bool resources_capable = std::ranges::any_of(lease.extensions, [](const auto& e) { return announces_resources(*e); });
  const std::string manager_key = config::extensions::name_to_key("Extension Manager");

  // Every extension lists at the same time; the lists are read in lease order.
  std::vector<std::shared_ptr<const std::vector<mcp::Tool>>> lists(lease.extensions.size());
  if (lease.extensions.size() == 1) {
    lists[0] = lease.extensions[0]->public_tools(lease.session_id);
  } else {
    std::vector<base::JoinHandle<std::shared_ptr<const std::vector<mcp::Tool>>>> pending;
    pending.reserve(lease.extensions.size());
    for (const auto& extension : lease.extensions)
      pending.push_back(base::spawn([extension, session = lease.session_id] { return extension->public_tools(session); }));
    for (std::size_t i = 0; i < pending.size(); ++i) lists[i] = pending[i].join();
  }

  ToolCatalog catalog;
  for (std::size_t i = 0; i < lease.extensions.size(); ++i) {
    const auto& extension = lease.extensions[i];
    const auto& list = lists[i];
    const std::string prefix = extension->key + "__";
    for (const auto& tool : *list) {
      if (catalog.get(tool.name)) {
        base::log::warn("duplicate tool name, keeping the earlier extension's",
                        {{"target", "nuvex::agents::extension_manager::lease"},
                         {"tool", tool.name},
                         {"extension", extension->key}});
        continue;
      }
      std::string server_name = tool.name.starts_with(prefix) ? tool.name.substr(prefix.size()) : tool.name;
      if (extension->key == manager_key && !resources_capable &&
          (server_name == "read_resource" || server_name == "list_resources"))
        continue;
      catalog.insert(CatalogEntry{std::move(server_name), std::shared_ptr<const mcp::Tool>(list, &tool), extension});
    }
  }
  return catalog;
}

}  // namespace

std::shared_ptr<const ToolCatalog> ExtensionLease::tool_catalog() const {
  // The cell's lock is held through the one build, so concurrent first
  // callers wait for it instead of listing again.
  std::lock_guard lk(catalog->mu);
  if (!catalog->catalog) catalog->catalog = std::make_shared<const ToolCatalog>(build_catalog(*this));
  return catalog->catalog;
}

std::optional<std::string> get_tool_owner(const mcp::Tool& tool) {
  if (!tool.meta || !tool.meta->is_object()) return std::nullopt;
  auto owner = tool.meta->find("nuvex_extension");
  if (owner == tool.meta->end() || !owner->is_string()) return std::nullopt;
  return owner->get<std::string>();
}

std::optional<std::string> get_tool_resource_uri(const mcp::Tool& tool) {
  if (!tool.meta || !tool.meta->is_object()) return std::nullopt;
  auto ui = tool.meta->find("ui");
  if (ui == tool.meta->end() || !ui->is_object()) return std::nullopt;
  auto uri = ui->find("resourceUri");
  if (uri == ui->end() || !uri->is_string()) return std::nullopt;
  return uri->get<std::string>();
}

}  // namespace nuvex::agents::extension_manager
