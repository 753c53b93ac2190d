#include "acp/session_extensions.hpp"

#include <algorithm>
#include <utility>

#include "base/overloaded.hpp"
#include "core/plugins/mcp_servers.hpp"
#include "store/config/extensions.hpp"
#include "store/config/platform_extensions_table.hpp"

namespace nuvex::acp {

AcpBuiltinSelection AcpBuiltinSelection::from_requested(std::vector<std::string> names) {
  if (names.empty()) return AcpBuiltinSelection{};
  return AcpBuiltinSelection{.default_builtins = {}, .requested_builtins = std::move(names)};
}

config::ExtensionConfig builtin_to_extension_config(std::string_view name) {
  const auto& table = *config::PLATFORM_EXTENSIONS;
  if (auto it = table.find(std::string(name)); it != table.end()) {
    return config::ExtensionConfig::Platform{.name = it->second.name,
                                             .description = it->second.description,
                                             .display_name = it->second.display_name,
                                             .bundled = true,
                                             .available_tools = {}};
  }
  return config::ExtensionConfig::Builtin{.name = std::string(name),
                                          .description = std::string(name),
                                          .display_name = std::nullopt,
                                          .timeout = std::nullopt,
                                          .bundled = true,
                                          .available_tools = {}};
}

void push_or_replace_extension(std::vector<config::ExtensionConfig>& extensions, config::ExtensionConfig extension) {
  auto same = std::ranges::find_if(extensions, [&](const auto& e) { return e.name() == extension.name(); });
  if (same != extensions.end()) extensions.erase(same);
  extensions.push_back(std::move(extension));
}

namespace {

// A non-negative JSON integer under "timeout"; anything else leaves the
// extension's default.
std::optional<std::uint64_t> meta_timeout(const std::optional<Json>& meta) {
  if (!meta || !meta->is_object()) return std::nullopt;
  auto it = meta->find("timeout");
  if (it == meta->end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

AcpResult<void> add_mcp_servers(std::vector<config::ExtensionConfig>& extensions,
                                const std::vector<acp_sdk::McpServer>& servers) {
  for (const auto& server : servers) {
    AcpResult<config::ExtensionConfig> extension = std::visit(
        base::Overloaded{
            [](const acp_sdk::McpServerStdio& s) -> AcpResult<config::ExtensionConfig> {
              config::Envs::Map env;
              for (const auto& pair : s.env) env.insert_or_assign(pair.name, pair.value);
              config::ExtensionConfig::Stdio stdio;
              stdio.name = s.name;
              stdio.cmd = s.command;
              stdio.args = s.args;
              stdio.envs = config::Envs(std::move(env));
              stdio.timeout = meta_timeout(s.meta);
              return stdio;
            },
            [](const acp_sdk::McpServerHttp& s) -> AcpResult<config::ExtensionConfig> {
              config::ExtensionConfig::StreamableHttp http;
              http.name = s.name;
              http.uri = s.url;
              for (const auto& header : s.headers) http.headers.insert_or_assign(header.name, header.value);
              http.timeout = meta_timeout(s.meta);
              return http;
            },
            [](const acp_sdk::McpServerSse&) -> AcpResult<config::ExtensionConfig> {
              return std::unexpected(invalid_params_with_data("SSE is unsupported, migrate to streamable_http"));
            },
            // This agent does not announce MCP over the ACP connection, so a
            // client that sends one anyway is told so rather than ignored.
            [](const acp_sdk::McpServerAcp&) -> AcpResult<config::ExtensionConfig> {
              return std::unexpected(invalid_params_with_data("ACP MCP servers are unsupported"));
            },
        },
        server);
    if (!extension) return std::unexpected(std::move(extension).error());
    push_or_replace_extension(extensions, std::move(*extension));
  }
  return {};
}

AcpResult<session::ExtensionData> enabled_extensions_data(const session::Session& session,
                                                          const std::vector<config::ExtensionConfig>& extensions) {
  session::ExtensionData data = session.extension_data;
  auto written = session::EnabledExtensionsState(extensions).to_extension_data(data);
  NUVEX_TRY(internal_err_ctx(std::move(written), "Failed to initialize session extensions"));
  return data;
}

AcpResult<session::ExtensionData> build_enabled_extensions_data(
    const AcpBuiltinSelection& builtins, const config::Config& config, const session::Session& session,
    const std::vector<acp_sdk::McpServer>& mcp_servers,
    const std::optional<std::vector<protocol_types::NuvexExtension>>& requested,
    const std::optional<std::vector<config::ExtensionConfig>>& recipe_extensions,
    const ExtensionListConverter& convert_requested) {
  std::vector<config::ExtensionConfig> extensions;
  if (requested && !recipe_extensions) {
    auto converted = NUVEX_TRY(convert_requested(*requested));
    for (auto& extension : converted) push_or_replace_extension(extensions, std::move(extension));
    return enabled_extensions_data(session, extensions);
  }

  for (const auto& name : builtins.default_builtins) {
    if (config::extensions::configured_enabled_state(config, name) == std::optional<bool>(false)) continue;
    push_or_replace_extension(extensions, builtin_to_extension_config(name));
  }
  for (const auto& name : builtins.requested_builtins) {
    push_or_replace_extension(extensions, builtin_to_extension_config(name));
  }

  if (recipe_extensions) {
    for (const auto& extension : *recipe_extensions) push_or_replace_extension(extensions, extension);
  } else {
    for (auto& extension : config::extensions::get_enabled_extensions_with_config(config)) {
      push_or_replace_extension(extensions, std::move(extension));
    }
    for (auto& extension : plugins::enabled_plugin_mcp_servers_with_config(session.working_dir, config))
      push_or_replace_extension(extensions, std::move(extension));
    NUVEX_TRY(add_mcp_servers(extensions, mcp_servers));
  }
  return enabled_extensions_data(session, extensions);
}

agents::mcp_client::NuvexMcpHostInfo extract_client_mcp_host_info(
    const acp_sdk::InitializeRequest& request, const std::optional<NuvexClientCapabilities>& capabilities) {
  agents::mcp_client::NuvexMcpHostInfo info;
  if (request.client_info) {
    info.name = request.client_info->name;
    info.version = request.client_info->version;
  }
  if (capabilities && capabilities->mcp_host_capabilities) {
    info.extensions = capabilities->mcp_host_capabilities->extensions;
    info.declared_extensions = true;
  }
  return info;
}

AcpResult<std::optional<std::string>> meta_string(const std::optional<Json>& meta, std::string_view key) {
  if (!meta || !meta->is_object()) return std::nullopt;
  auto it = meta->find(key);
  if (it == meta->end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(invalid_params_with_data(std::string(key) + " must be a string"));
  return it->get<std::string>();
}

}  // namespace nuvex::acp
