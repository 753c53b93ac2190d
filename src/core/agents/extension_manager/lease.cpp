#include "core/agents/extension_manager/lease.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/task_pool.hpp"
#include "base/utf8.hpp"
#include "core/agents/large_response_handler.hpp"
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

void ToolCatalog::reserve(std::size_t entries) {
  entries_.reserve(entries);
  index_.reserve(entries);
}

bool ToolCatalog::insert(CatalogEntry entry) {
  auto [it, inserted] = index_.try_emplace(std::string_view(entry.tool->name), entries_.size());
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
  const bool resources_capable =
      std::ranges::any_of(lease.extensions, [](const auto& e) { return announces_resources(*e); });
  const std::string manager_key = config::extensions::name_to_key("Extension Manager");

  // Every extension without a cached list lists at the same time; the lists
  // are read in lease order. Cached lists are taken here: a task each would
  // cost more than the lookup.
  std::vector<std::shared_ptr<const std::vector<mcp::Tool>>> lists(lease.extensions.size());
  std::vector<std::size_t> uncached;
  for (std::size_t i = 0; i < lease.extensions.size(); ++i) {
    lists[i] = lease.extensions[i]->cached_public_tools(lease.session_id);
    if (!lists[i]) uncached.push_back(i);
  }
  if (uncached.size() == 1) {
    lists[uncached[0]] = lease.extensions[uncached[0]]->public_tools(lease.session_id, lease.turn.get());
  } else if (!uncached.empty()) {
    std::vector<base::JoinHandle<std::shared_ptr<const std::vector<mcp::Tool>>>> pending;
    pending.reserve(uncached.size());
    for (const std::size_t i : uncached)
      pending.push_back(base::spawn([extension = lease.extensions[i], session = lease.session_id, turn = lease.turn] {
        return extension->public_tools(session, turn.get());
      }));
    for (std::size_t k = 0; k < pending.size(); ++k) lists[uncached[k]] = pending[k].join();
  }

  ToolCatalog catalog;
  std::size_t listed = 0;
  for (const auto& list : lists) listed += list->size();
  catalog.reserve(listed);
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

namespace {

constexpr std::int32_t kInvalidParams = -32602;
constexpr std::string_view kLogTarget = "nuvex::agents::extension_manager::lease";

std::unexpected<mcp::ErrorData> mcp_error(std::int32_t code, std::string message) {
  return std::unexpected(mcp::ErrorData{code, std::move(message), std::nullopt});
}

// The exposed records of the entries whose extension key is (or is not) `key`.
std::vector<mcp::Tool> tools_where(const ToolCatalog& catalog, const std::string& key, bool owned) {
  std::vector<mcp::Tool> out;
  for (const auto& entry : catalog.entries())
    if ((entry.extension->key == key) == owned) out.push_back(*entry.tool);
  return out;
}

std::string working_dir_text(const std::optional<std::filesystem::path>& dir) {
  if (dir) return base::to_valid_utf8(dir->native());
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : base::to_valid_utf8(cwd.native());
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// A server's instructions go into the system prompt of every request; past
// as many characters as a tool's text may have, the rest is left out and
// the prompt says how much.
void bound_instructions(std::string& text) {
  constexpr std::uint64_t limit = large_response_handler::kDefaultMaxToolResponseSize;
  if (text.size() <= limit) return;
  const std::size_t characters = base::count_code_points(text);
  if (characters <= limit) return;
  text.resize(base::code_point_offset(text, limit));
  text += fmt::format("\n\n[The instructions of this extension go on for {} more characters, left out here.]",
                      characters - limit);
}

}  // namespace

std::vector<mcp::Tool> ExtensionLease::tools() const {
  std::vector<mcp::Tool> out;
  for (const auto& entry : tool_catalog()->entries()) out.push_back(*entry.tool);
  return out;
}

std::vector<mcp::Tool> ExtensionLease::tools_for(std::string_view extension_name) const {
  return tools_where(*tool_catalog(), config::extensions::name_to_key(extension_name), true);
}

std::vector<mcp::Tool> ExtensionLease::tools_excluding(std::string_view extension_name) const {
  return tools_where(*tool_catalog(), config::extensions::name_to_key(extension_name), false);
}

std::vector<std::shared_ptr<const mcp::Tool>> ExtensionLease::shared_tools(
    std::optional<std::string_view> extension_name) const {
  const auto catalog = tool_catalog();
  std::vector<std::shared_ptr<const mcp::Tool>> out;
  if (!extension_name) {
    out.reserve(catalog->entries().size());
    for (const auto& entry : catalog->entries()) out.push_back(entry.tool);
    return out;
  }
  const std::string key = config::extensions::name_to_key(*extension_name);
  for (const auto& entry : catalog->entries())
    if (entry.extension->key == key) out.push_back(entry.tool);
  return out;
}

McpExpected<std::shared_ptr<mcp_client::McpClientTrait>> ExtensionLease::client(std::string_view extension_name) const {
  const std::string key = config::extensions::name_to_key(extension_name);
  for (const auto& extension : extensions)
    if (extension->key == key) return extension->client;
  return mcp_error(kInvalidParams, fmt::format("Extension {} is not valid", extension_name));
}

std::vector<extension::ExtensionInfo> ExtensionLease::instructions() const {
  const std::string dir = working_dir_text(working_dir);
  std::vector<extension::ExtensionInfo> out;
  out.reserve(extensions.size());
  for (const auto& extension : extensions) {
    std::string text =
        (turn ? extension->client->get_instructions_in_turn(*turn, dir) : extension->client->get_instructions(session_id, dir))
            .value_or("");
    replace_all(text, "{{WORKING_DIR}}", dir);
    bound_instructions(text);
    out.push_back({extension->key, std::move(text), announces_resources(*extension)});
  }
  return out;
}

std::vector<std::string> ExtensionLease::moim() const {
  std::vector<std::string> out;
  if (std::ranges::none_of(extensions, [](const auto& extension) { return extension->is_platform(); })) return out;
  // Every model call asks each platform extension with the other extensions'
  // tools. One copy of the catalog's records serves them all: the records of
  // the others move into the list an extension reads and back afterwards,
  // instead of a fresh deep copy of nearly the whole catalog per extension.
  const auto catalog = tool_catalog();
  std::vector<mcp::Tool> all;
  std::vector<const std::string*> owner;
  all.reserve(catalog->entries().size());
  owner.reserve(catalog->entries().size());
  for (const auto& entry : catalog->entries()) {
    all.push_back(*entry.tool);
    owner.push_back(&entry.extension->key);
  }
  std::vector<mcp::Tool> others;
  others.reserve(all.size());
  for (const auto& extension : extensions) {
    if (!extension->is_platform()) continue;
    const std::string key = config::extensions::name_to_key(extension->key);
    for (std::size_t i = 0; i < all.size(); ++i)
      if (*owner[i] != key) others.push_back(std::move(all[i]));
    auto text = extension->client->get_moim(session_id, others);
    for (std::size_t i = 0, j = 0; i < all.size(); ++i)
      if (*owner[i] != key) all[i] = std::move(others[j++]);
    others.clear();
    if (text) out.push_back(std::move(*text));
  }
  return out;
}

std::map<std::string, std::vector<mcp::Prompt>> ExtensionLease::list_prompts(
    const base::CancellationToken& token) const {
  auto list_one = [this, token](const std::string& key) -> McpExpected<std::vector<mcp::Prompt>> {
    auto found = client(key);
    if (!found) return std::unexpected(std::move(found.error()));
    auto page = (*found)->list_prompts(session_id, std::nullopt, token);
    if (!page)
      return mcp_error(mcp::kInternalErrorCode,
                       fmt::format("Unable to list prompts for {}, {}", key, page.error().debug()));
    return std::move(page->prompts);
  };

  // Every extension is asked at the same time; the answers are read in lease order.
  std::vector<base::JoinHandle<McpExpected<std::vector<mcp::Prompt>>>> pending;
  pending.reserve(extensions.size());
  for (const auto& extension : extensions)
    pending.push_back(base::spawn([list_one, key = extension->key] { return list_one(key); }));

  std::map<std::string, std::vector<mcp::Prompt>> out;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    auto prompts = pending[i].join();
    if (prompts) {
      out.emplace(extensions[i]->key, std::move(*prompts));
    } else {
      base::log::debug("failed to list prompts", {{"target", kLogTarget}, {"error", prompts.error().display()}});
    }
  }
  return out;
}

base::Result<mcp::GetPromptResult> ExtensionLease::get_prompt(std::string_view extension_name,
                                                              const std::string& prompt_name,
                                                              const base::Json& arguments,
                                                              const base::CancellationToken& token) const {
  auto found = client(extension_name);
  // The MCP error stays findable in the general one.
  if (!found) return std::unexpected(base::Error::of(found.error(), found.error().display()));
  auto result = (*found)->get_prompt(session_id, prompt_name, arguments, token);
  if (!result) return base::fail("Failed to get prompt: " + result.error().display());
  return std::move(*result);
}

McpExpected<mcp::ReadResourceResult> ExtensionLease::read_resource(const std::string& uri,
                                                                   std::string_view extension_name,
                                                                   const base::CancellationToken& token) const {
  const std::string key = config::extensions::name_to_key(extension_name);
  auto it = std::ranges::find(extensions, key, [](const auto& e) -> const std::string& { return e->key; });
  if (it == extensions.end()) {
    std::vector<std::string_view> keys;
    for (const auto& extension : extensions) keys.push_back(extension->key);
    return mcp_error(kInvalidParams, fmt::format("Extension '{}' not found. Here are the available extensions: {}",
                                                 extension_name, fmt::join(keys, ", ")));
  }
  auto result = (*it)->client->read_resource(session_id, uri, token);
  if (!result) return mcp_error(mcp::kInternalErrorCode, fmt::format("Could not read resource with uri: {}", uri));
  return std::move(*result);
}

McpExpected<std::vector<mcp::Content>> ExtensionLease::list_resources_from_extension(
    std::string_view extension_name, const base::CancellationToken& token) const {
  auto found = client(extension_name);
  if (!found) return std::unexpected(std::move(found.error()));
  auto page = (*found)->list_resources(session_id, std::nullopt, token);
  if (!page)
    return mcp_error(mcp::kInternalErrorCode,
                     fmt::format("Unable to list resources for {}, {}", extension_name, page.error().debug()));
  std::vector<std::string> lines;
  lines.reserve(page->resources.size());
  for (const auto& resource : page->resources)
    lines.push_back(fmt::format("{} - {}, uri: ({})", extension_name, resource.name, resource.uri));
  return std::vector<mcp::Content>{mcp::TextContent{fmt::format("{}", fmt::join(lines, "\n")), {}, {}}};
}

McpExpected<std::vector<mcp::Tool>> ExtensionLease::list_tools_from_extension(
    std::string_view extension_name, const base::CancellationToken& token) const {
  auto found = client(extension_name);
  if (!found) return std::unexpected(std::move(found.error()));
  auto page = (*found)->list_tools(session_id, std::nullopt, token);
  if (!page)
    return mcp_error(mcp::kInternalErrorCode,
                     fmt::format("Unable to list tools for {}, {}", extension_name, page.error().debug()));
  return std::move(page->tools);
}

std::optional<std::string> get_tool_owner(const mcp::Tool& tool) {
  if (!tool.meta || !tool.meta->is_object()) return std::nullopt;
  auto it = tool.meta->find("nuvex_extension");
  if (it == tool.meta->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_tool_owned_by_extension(const mcp::Tool& tool, std::string_view extension_name) {
  auto owner = get_tool_owner(tool);
  return owner && config::extensions::name_to_key(*owner) == config::extensions::name_to_key(extension_name);
}

std::vector<std::string> get_parameter_names(const mcp::Tool& tool) {
  std::vector<std::string> out;
  if (!tool.input_schema.is_object()) return out;
  auto properties = tool.input_schema.find("properties");
  if (properties == tool.input_schema.end() || !properties->is_object()) return out;
  for (const auto& [name, value] : properties->items()) out.push_back(name);
  std::ranges::sort(out);
  return out;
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
