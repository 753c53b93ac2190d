#include "core/agents/extension_manager/extension.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "core/agents/tool_schema_normalize.hpp"
#include "store/config/platform_extensions_table.hpp"

namespace nuvex::agents::extension_manager {

namespace {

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

bool is_unprefixed_extension(const config::ExtensionConfig& config) {
  if (!config.as<config::ExtensionConfig::Platform>() && !config.as<config::ExtensionConfig::Builtin>()) return false;
  auto row = config::PLATFORM_EXTENSIONS->find(config.key());
  return row != config::PLATFORM_EXTENSIONS->end() && row->second.unprefixed;
}

namespace {

struct Listing {
  std::vector<mcp::Tool> tools;
  bool complete = true;
  // The request that failed, when one did.
  std::optional<mcp::ServiceError> error;
};

Listing fetch_public_tools(const Extension& extension, const std::string& session_id, const TurnFacts* turn,
                           const base::CancellationToken& token = {}) {
  Listing out;
  const bool unprefixed = is_unprefixed_extension(extension.config);
  std::optional<std::string> cursor;
  for (;;) {
    auto page = turn ? extension.client->list_tools_in_turn(*turn, cursor, token)
                     : extension.client->list_tools(session_id, cursor, token);
    if (!page) {
      base::log::warn("Failed to list tools", {{"target", "nuvex::agents::extension_manager"},
                                               {"extension", extension.key},
                                               {"error", page.error().display()}});
      out.complete = false;
      out.error = std::move(page.error());
      break;
    }
    out.tools.reserve(out.tools.size() + page->tools.size());
    for (auto& tool : page->tools) {
      if (!extension.config.is_tool_available(tool.name)) continue;
      if (!unprefixed) tool.name = extension.key + "__" + tool.name;
      if (!tool.meta || !tool.meta->is_object()) tool.meta = base::Json::object();
      (*tool.meta)["nuvex_extension"] = extension.key;
      // The page is ours, and a schema that needs no rewrite is left exactly
      // as it was, so it is normalised where it lies rather than in a copy.
      tool_schema_normalize::normalize_input_schema(tool.input_schema);
      out.tools.push_back(std::move(tool));
    }
    if (!page->next_cursor) break;
    // A server that hands back the cursor it was given would page forever.
    if (page->next_cursor == cursor) {
      base::log::warn("Failed to list tools", {{"target", "nuvex::agents::extension_manager"},
                                               {"extension", extension.key},
                                               {"error", "the server repeated its page cursor"}});
      out.complete = false;
      break;
    }
    cursor = std::move(page->next_cursor);
  }
  return out;
}

}  // namespace

std::optional<mcp::ServiceError> Extension::list_tools_at_start(const std::string& session_id,
                                                                const base::CancellationToken& token) {
  const std::uint64_t generation = tools_generation->load();
  Listing listing = fetch_public_tools(*this, session_id, nullptr, token);
  if (listing.error) {
    // An error answer is the server's to give; the turns ask again. Only
    // silence fails the start.
    const auto kind = listing.error->kind;
    if (kind == mcp::ServiceError::Kind::Timeout || kind == mcp::ServiceError::Kind::Cancelled)
      return std::move(listing.error);
    return std::nullopt;
  }
  if (listing.complete) {
    std::lock_guard lk(tools_cache_mu);
    if (tools_generation->load() == generation)
      tools_cache =
          CachedTools{session_id, std::make_shared<const std::vector<mcp::Tool>>(std::move(listing.tools)), generation};
  }
  return std::nullopt;
}

std::shared_ptr<const std::vector<mcp::Tool>> Extension::cached_public_tools(const std::string& session_id) {
  std::lock_guard lk(tools_cache_mu);
  if (tools_cache && tools_cache->session_id == session_id && tools_cache->generation == tools_generation->load())
    return tools_cache->tools;
  return nullptr;
}

std::shared_ptr<const std::vector<mcp::Tool>> Extension::public_tools(const std::string& session_id,
                                                                      const TurnFacts* turn) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lk(tools_cache_mu);
    generation = tools_generation->load();
    if (tools_cache && tools_cache->session_id == session_id && tools_cache->generation == generation &&
        tools_generation->load() == generation)
      return tools_cache->tools;
  }
  Listing listing = fetch_public_tools(*this, session_id, turn);
  auto tools = std::make_shared<const std::vector<mcp::Tool>>(std::move(listing.tools));
  if (listing.complete) {
    std::lock_guard lk(tools_cache_mu);
    // A list fetched while the server changed its tools is already stale.
    if (tools_generation->load() == generation) tools_cache = CachedTools{session_id, tools, generation};
  }
  return tools;
}

}  // namespace nuvex::agents::extension_manager
