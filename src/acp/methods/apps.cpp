// The MCP apps a desktop client knows: listed from the app cache, exported as
// standalone pages, imported from such pages into the built-in apps
// extension, and deleted from the cache and the apps folder.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <variant>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "acp/custom_methods.hpp"
#include "acp/result_ext.hpp"
#include "acp/session_table.hpp"
#include "acp_sdk/errors.hpp"
#include "base/record.hpp"
#include "core/nuvex_apps/cache.hpp"
#include "base/log.hpp"
#include "core/agents/agent.hpp"
#include "core/agents/extension_manager/lease.hpp"
#include "store/config/paths.hpp"

namespace nuvex::acp {

namespace {

namespace fs = std::filesystem;
using nuvex_apps::McpAppCache;
using nuvex_apps::NuvexApp;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

fs::path apps_folder() { return config::Paths::data_dir() / "apps"; }

jsonrpc::ErrorObject app_not_found(std::string_view name) {
  return acp_sdk::resource_not_found(base::Json("App '" + std::string(name) + "' not found"));
}

// A name becomes a file name in the apps folder and part of a URI: one plain
// path component without control characters.
bool is_valid_app_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f;
  });
}

bool is_plain_file_name(std::string_view name) {
  return name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

AcpResult<std::vector<NuvexApp>> cached_apps(const McpAppCache& cache) {
  return internal_err_ctx(cache.list_apps(), "Failed to list apps");
}

AcpResult<NuvexApp> find_app(const McpAppCache& cache, std::string_view name) {
  auto apps = cached_apps(cache);
  if (!apps) return std::unexpected(std::move(apps.error()));
  for (auto& app : *apps)
    if (app.resource.name == name) return std::move(app);
  return std::unexpected(app_not_found(name));
}

// Lower-cased names of the cached apps and of the pages in the apps folder.
AcpResult<std::set<std::string>> existing_app_names(const McpAppCache& cache) {
  auto apps = cached_apps(cache);
  if (!apps) return std::unexpected(std::move(apps.error()));
  std::set<std::string> names;
  for (const auto& app : *apps) names.insert(lower(app.resource.name));
  const fs::path folder = apps_folder();
  std::error_code ec;
  if (!fs::exists(folder, ec)) return names;
  fs::directory_iterator it(folder, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() == ".html") names.insert(lower(path.stem().string()));
  }
  if (ec) return std::unexpected(internal_error_with_data(ec.message()));
  return names;
}

AcpResult<void> delete_app_html_file(std::string_view name) {
  if (!is_plain_file_name(name)) return {};
  const std::string target = std::string(name) + ".html";
  const fs::path folder = apps_folder();
  std::error_code ec;
  if (!fs::exists(folder, ec)) return {};
  fs::directory_iterator it(folder, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != target) continue;
    fs::remove(it->path(), ec);
    if (ec) return std::unexpected(internal_error_with_data(ec.message()));
    return {};
  }
  if (ec) return std::unexpected(internal_error_with_data(ec.message()));
  return {};
}

// The listed resource's window, when its "_meta" "window" gives all three of
// width, height and resizable; the default window otherwise.
nuvex_apps::WindowProps window_of(const mcp::Resource& resource) {
  const auto meta = resource.raw.find("_meta");
  if (meta == resource.raw.end() || !meta->is_object()) return {};
  const auto window = meta->find("window");
  if (window == meta->end() || !window->is_object()) return {};
  const auto width = window->find("width");
  const auto height = window->find("height");
  const auto resizable = window->find("resizable");
  if (width == window->end() || height == window->end() || resizable == window->end()) return {};
  if (!width->is_number_unsigned() || !height->is_number_unsigned() || !resizable->is_boolean()) return {};
  return nuvex_apps::WindowProps{static_cast<std::uint32_t>(width->get<std::uint64_t>()),
                                 static_cast<std::uint32_t>(height->get<std::uint64_t>()), resizable->get<bool>()};
}

struct UiResource {
  mcp::Resource resource;
  std::string extension;
};

std::vector<UiResource> ui_resources(const agents::extension_manager::ExtensionLease& lease) {
  std::vector<UiResource> found;
  for (const auto& extension : lease.extensions) {
    auto page = extension->client->list_resources(lease.session_id, std::nullopt, base::CancellationToken());
    if (!page) {
      base::log::warn("failed to list resources", {{"extension", extension->key}, {"error", page.error().debug()}});
      continue;
    }
    for (auto& resource : page->resources)
      if (resource.uri.size() > 4 && resource.uri.starts_with("ui://"))
        found.push_back(UiResource{std::move(resource), extension->key});
  }
  return found;
}

std::vector<NuvexApp> fetch_mcp_apps(const agents::extension_manager::ExtensionLease& lease,
                                     const std::vector<UiResource>& resources) {
  std::vector<NuvexApp> apps;
  for (const auto& [resource, extension] : resources) {
    auto read = lease.read_resource(resource.uri, extension, base::CancellationToken());
    if (!read) {
      base::log::warn(fmt::format("Failed to read resource {} from {}: {}: {}", resource.uri, extension,
                                  read.error().code, read.error().message));
      continue;
    }
    const std::string* text = nullptr;
    for (const auto& content : read->contents)
      if (const auto* item = std::get_if<mcp::TextResourceContents>(&content)) {
        text = &item->text;
        break;
      }
    if (text == nullptr || text->empty()) continue;
    NuvexApp app;
    app.resource.uri = resource.uri;
    app.resource.name = resource.name;
    app.resource.description = resource.description;
    app.resource.mime_type = std::string(nuvex_apps::kAppMimeType);
    app.resource.text = *text;
    app.mcp_servers = {extension};
    app.window = window_of(resource);
    apps.push_back(std::move(app));
  }
  return apps;
}

void refresh_cache(const McpAppCache& cache, const std::vector<NuvexApp>& apps) {
  std::set<std::string> servers;
  for (const auto& app : apps) servers.insert(app.mcp_servers.begin(), app.mcp_servers.end());
  for (const auto& server : servers)
    if (auto removed = cache.delete_extension_apps(server); !removed)
      base::log::warn("Failed to clean MCP app cache for extension",
                      {{"extension", server}, {"error", removed.error().message()}});
  for (const auto& app : apps)
    if (auto stored = cache.store_app(app); !stored)
      base::log::warn("Failed to cache MCP app", {{"app", app.resource.name}, {"error", stored.error().message()}});
}

}  // namespace

AcpResult<custom_records::AppsListResponse> dispatch_list_apps(const MethodContext&, SessionTable& table, Connection&,
                                                               custom_records::AppsListRequest request,
                                                               const acp_sdk::ClientConnection&,
                                                               const base::CancellationToken& token) {
  const McpAppCache cache = McpAppCache::open();
  std::vector<NuvexApp> apps;
  if (!request.session_id) {
    if (auto cached = cache.list_apps()) apps = std::move(*cached);
  } else {
    auto agent = table.get_session_agent(*request.session_id, token);
    if (!agent) return std::unexpected(std::move(agent.error()));
    {
      const auto lease = (*agent)->extensions()->current_lease(*request.session_id);
      apps = fetch_mcp_apps(lease, ui_resources(lease));
    }
    McpAppCache::restore_bundled_default_apps(apps);
    refresh_cache(cache, apps);
  }
  custom_records::AppsListResponse response;
  response.apps.reserve(apps.size());
  for (auto& app : apps) {
    const bool listed_by_apps = std::find(app.mcp_servers.begin(), app.mcp_servers.end(),
                                          nuvex_apps::kAppsExtension) != app.mcp_servers.end();
    app.deletable = listed_by_apps && app.resource.uri != nuvex_apps::kClockUri;
    response.apps.push_back(nuvex_apps::to_json(app));
  }
  return response;
}

AcpResult<custom_records::AppsExportResponse> dispatch_export_app(const MethodContext&, SessionTable&, Connection&,
                                                                  custom_records::AppsExportRequest request,
                                                                  const acp_sdk::ClientConnection&,
                                                                  const base::CancellationToken&) {
  const McpAppCache cache = McpAppCache::open();
  auto app = find_app(cache, request.name);
  if (!app) return std::unexpected(std::move(app.error()));
  auto html = app->to_html();
  if (!html) return std::unexpected(internal_error_with_data(html.error().message()));
  return custom_records::AppsExportResponse{std::move(*html)};
}

AcpResult<custom_records::AppsImportResponse> dispatch_import_app(const MethodContext&, SessionTable&, Connection&,
                                                                  custom_records::AppsImportRequest request,
                                                                  const acp_sdk::ClientConnection&,
                                                                  const base::CancellationToken&) {
  const McpAppCache cache = McpAppCache::open();
  auto parsed = NuvexApp::from_html(request.html);
  if (!parsed) return std::unexpected(invalid_params_with_data(failure_text(parsed.error())));
  NuvexApp app = std::move(*parsed);
  const std::string base_name = app.resource.name;
  if (!is_valid_app_name(base_name))
    return std::unexpected(invalid_params_with_data("Invalid app name '" + base_name + "'"));
  auto taken = existing_app_names(cache);
  if (!taken) return std::unexpected(std::move(taken.error()));
  for (int counter = 1; taken->contains(lower(app.resource.name)); ++counter)
    app.resource.name = fmt::format("{}_{}", base_name, counter);
  // The page's own URI is never kept: it could name another app's cache entry.
  app.resource.uri = std::string(nuvex_apps::kAppUriPrefix) + app.resource.name;
  app.mcp_servers = {std::string(nuvex_apps::kAppsExtension)};
  if (auto stored = internal_err_ctx(cache.store_app(app), "Failed to store imported app"); !stored)
    return std::unexpected(std::move(stored.error()));
  std::string message = "App '" + app.resource.name + "' imported successfully";
  return custom_records::AppsImportResponse{std::move(app.resource.name), std::move(message)};
}

AcpResult<custom_records::AppsDeleteResponse> dispatch_delete_app(const MethodContext&, SessionTable&, Connection&,
                                                                  custom_records::AppsDeleteRequest request,
                                                                  const acp_sdk::ClientConnection&,
                                                                  const base::CancellationToken&) {
  const McpAppCache cache = McpAppCache::open();
  auto app = find_app(cache, request.name);
  if (!app) return std::unexpected(std::move(app.error()));
  if (app->resource.uri == nuvex_apps::kClockUri)
    return std::unexpected(invalid_params_with_data("Cannot delete bundled default app '" + app->resource.name + "'"));
  for (const auto& server : app->mcp_servers)
    if (auto removed = internal_err(cache.delete_app(server, app->resource.uri)); !removed)
      return std::unexpected(std::move(removed.error()));
  if (auto removed = delete_app_html_file(app->resource.name); !removed) return std::unexpected(std::move(removed.error()));
  std::string message = "App '" + app->resource.name + "' deleted successfully";
  return custom_records::AppsDeleteResponse{std::move(app->resource.name), std::move(message)};
}

}  // namespace nuvex::acp
