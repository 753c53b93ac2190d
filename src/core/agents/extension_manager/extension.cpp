#include "core/agents/extension_manager/extension.hpp"

#include <algorithm>

#include "store/config/platform_extensions_table.hpp"

namespace nuvex::agents::extension_manager {

namespace {

std::atomic<std::uint64_t> next_lease_id{1};

// The path's components: no empty ones (repeated or trailing separators) and
// no "." except a leading one.
std::vector<std::string_view> components(const std::string& text) {
  std::vector<std::string_view> out;
  std::string_view rest = text;
  if (rest.starts_with('/')) out.emplace_back("/");
  bool first = true;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty()) continue;
    if (part == "." && !(first && out.empty())) continue;
    out.push_back(part);
    first = false;
  }
  return out;
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::string left = a.native(), right = b.native();
  return components(left) == components(right);
}

Extension::Extension(config::ExtensionConfig config_, config::ExtensionConfig resolved_config_,
                     std::optional<std::filesystem::path> working_dir_,
                     std::shared_ptr<mcp_client::McpClientTrait> client_,
                     std::shared_ptr<std::atomic<std::uint64_t>> tools_generation_)
    : server_info(client_ ? client_->get_info() : std::nullopt),
      config(std::move(config_)),
      resolved_config(std::move(resolved_config_)),
      key(config.key()),
      working_dir(std::move(working_dir_)),
      client(std::move(client_)),
      tools_generation(std::move(tools_generation_)) {}

bool Extension::serves(const std::optional<std::filesystem::path>& dir) const {
  if (!dir || !working_dir) return true;
  return same_path(*working_dir, *dir);
}

bool Extension::is_platform() const {
  if (config.as<config::ExtensionConfig::Platform>()) return true;
  if (config.as<config::ExtensionConfig::Builtin>()) return config::PLATFORM_EXTENSIONS->contains(config.key());
  return false;
}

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
  std::ranges::sort(extensions, {}, [](const auto& e) { return e->key; });
}

}  // namespace nuvex::agents::extension_manager
