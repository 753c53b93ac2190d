#include "acp/extensions.hpp"

#include <set>
#include <variant>

#include "acp/config.hpp"
#include "base/ascii.hpp"
#include "base/overloaded.hpp"
#include "base/utf8.hpp"

namespace nuvex::acp::extensions {

using base::Json;
using config::ExtensionConfig;

namespace {

using protocol_types::NuvexExtension;

std::optional<std::string> non_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

bool is_credential_header(std::string_view name) {
  const std::string lower = base::ascii_lower(name);
  if (lower == "cookie") return true;
  for (std::string_view part : {"key", "token", "secret", "auth"})
    if (lower.find(part) != std::string::npos) return true;
  return false;
}

std::optional<std::vector<std::string>> available_tools_to_wire(const std::vector<std::string>& tools) {
  if (tools.empty()) return std::nullopt;
  return tools;
}

NuvexExtension config_to_nuvex_extension(const ExtensionConfig& config) {
  return std::visit(
      base::Overloaded{
          [](const ExtensionConfig::Builtin& c) -> NuvexExtension {
            return NuvexExtension::Builtin{c.name,         non_empty(c.description),
                                           c.display_name, c.timeout,
                                           c.bundled,      available_tools_to_wire(c.available_tools)};
          },
          [](const ExtensionConfig::Platform& c) -> NuvexExtension {
            return NuvexExtension::Platform{c.name, non_empty(c.description), c.display_name, c.bundled,
                                            available_tools_to_wire(c.available_tools)};
          },
          [](const ExtensionConfig::Stdio& c) -> NuvexExtension {
            NuvexExtension::Mcp out;
            out.server = acp_sdk::McpServerStdio{c.name, c.cmd, c.args, {}, std::nullopt};
            out.env_keys = c.env_keys;
            out.description = non_empty(c.description);
            out.timeout = c.timeout;
            out.bundled = c.bundled;
            out.available_tools = available_tools_to_wire(c.available_tools);
            return out;
          },
          [](const ExtensionConfig::StreamableHttp& c) -> NuvexExtension {
            acp_sdk::McpServerHttp server{c.name, c.uri, {}, std::nullopt};
            for (const auto& [name, value] : c.headers)
              server.headers.push_back({name, is_credential_header(name) ? mask_secret(Json(value)) : value, {}});
            NuvexExtension::Mcp out;
            out.server = std::move(server);
            out.env_keys = c.env_keys;
            out.description = non_empty(c.description);
            out.timeout = c.timeout;
            out.socket = c.socket;
            out.client_id = c.client_id;
            out.client_secret_key = c.client_secret_key;
            out.scopes = c.scopes;
            out.bundled = c.bundled;
            out.available_tools = available_tools_to_wire(c.available_tools);
            return out;
          },
      },
      config.kind);
}

protocol_types::NuvexExtensionEntry config_entry_to_nuvex_entry(const config::ExtensionEntry& entry) {
  return {config_to_nuvex_extension(entry.config), entry.enabled, entry.config.key()};
}

AcpResult<std::vector<protocol_types::SessionExtensionEntry>> session_configs_to_entries(
    const std::vector<ExtensionConfig>& configs) {
  std::vector<protocol_types::SessionExtensionEntry> out;
  std::set<std::string> seen;
  for (const auto& config : configs) {
    std::string key = config.key();
    if (!seen.insert(key).second)
      return std::unexpected(internal_error_with_data("Duplicate session extension key '" + key + "'"));
    out.push_back({config_to_nuvex_extension(config), std::move(key)});
  }
  return out;
}

namespace {

AcpResult<ConfigExtensionConversion> mcp_to_config(const NuvexExtension::Mcp& mcp) {
  const std::string description = mcp.description.value_or("");
  const std::vector<std::string> tools = mcp.available_tools.value_or(std::vector<std::string>{});
  return std::visit(
      base::Overloaded{
          [](const acp_sdk::McpServerSse&) -> AcpResult<ConfigExtensionConversion> {
            return std::unexpected(invalid_params_with_data("SSE is unsupported, migrate to streamable_http"));
          },
          [](const acp_sdk::McpServerAcp&) -> AcpResult<ConfigExtensionConversion> {
            return std::unexpected(invalid_params_with_data("ACP MCP servers are unsupported"));
          },
          [&](const acp_sdk::McpServerHttp& server) -> AcpResult<ConfigExtensionConversion> {
            ExtensionConfig::StreamableHttp c;
            c.name = server.name;
            c.description = description;
            c.uri = server.url;
            c.env_keys = mcp.env_keys;
            for (const auto& header : server.headers) c.headers[header.name] = header.value;
            c.timeout = mcp.timeout;
            c.socket = mcp.socket;
            c.client_id = mcp.client_id;
            c.client_secret_key = mcp.client_secret_key;
            c.scopes = mcp.scopes;
            c.bundled = mcp.bundled;
            c.available_tools = tools;
            return ConfigExtensionConversion{std::move(c), {}};
          },
          [&](const acp_sdk::McpServerStdio& server) -> AcpResult<ConfigExtensionConversion> {
            if (mcp.socket)
              return std::unexpected(
                  invalid_params_with_data("socket is only supported for streamable_http MCP extensions"));
            if (mcp.client_id || mcp.client_secret_key || !mcp.scopes.empty())
              return std::unexpected(invalid_params_with_data(
                  "OAuth client fields are only supported for streamable_http MCP extensions"));
            ConfigExtensionConversion out{ExtensionConfig::Stdio{}, {}};
            auto& c = std::get<ExtensionConfig::Stdio>(out.config.kind);
            c.env_keys = mcp.env_keys;
            for (const auto& variable : server.env) {
              if (std::ranges::find(c.env_keys, variable.name) == c.env_keys.end()) c.env_keys.push_back(variable.name);
              out.secrets.emplace_back(variable.name, Json(variable.value));
            }
            c.name = server.name;
            c.description = description;
            c.cmd = base::to_valid_utf8(server.command);
            c.args = server.args;
            c.timeout = mcp.timeout;
            c.bundled = mcp.bundled;
            c.available_tools = tools;
            return out;
          },
      },
      mcp.server);
}

}  // namespace

AcpResult<ConfigExtensionConversion> nuvex_extension_to_config(const NuvexExtension& extension) {
  return std::visit(
      base::Overloaded{
          [](const NuvexExtension::Builtin& e) -> AcpResult<ConfigExtensionConversion> {
            return ConfigExtensionConversion{
                ExtensionConfig::Builtin{e.name, e.description.value_or(""), e.display_name, e.timeout, e.bundled,
                                         e.available_tools.value_or(std::vector<std::string>{})},
                {}};
          },
          [](const NuvexExtension::Platform& e) -> AcpResult<ConfigExtensionConversion> {
            return ConfigExtensionConversion{
                ExtensionConfig::Platform{e.name, e.description.value_or(""), e.display_name, e.bundled,
                                          e.available_tools.value_or(std::vector<std::string>{})},
                {}};
          },
          [](const NuvexExtension::Mcp& e) { return mcp_to_config(e); },
      },
      extension.kind);
}

AcpResult<ExtensionConfig> nuvex_extension_to_config_without_secrets(const NuvexExtension& extension) {
  auto converted = NUVEX_TRY(nuvex_extension_to_config(extension));
  if (!converted.secrets.empty())
    return std::unexpected(invalid_params_with_data(
        "extension env values must be passed via envKeys referencing stored secrets, not inline env"));
  return std::move(converted.config);
}

AcpResult<std::vector<ExtensionConfig>> nuvex_extensions_to_configs(const std::vector<NuvexExtension>& extensions) {
  std::vector<ExtensionConfig> out;
  out.reserve(extensions.size());
  for (const auto& extension : extensions)
    out.push_back(NUVEX_TRY(nuvex_extension_to_config_without_secrets(extension)));
  return out;
}

base::Json masked_extensions_section(base::Json section) {
  if (!section.is_object()) return section;
  for (auto& [key, entry] : section.items()) {
    if (!entry.is_object()) continue;
    if (auto envs = entry.find("envs"); envs != entry.end() && envs->is_object())
      for (auto& [name, value] : envs->items()) value = mask_secret(value);
    if (auto headers = entry.find("headers"); headers != entry.end() && headers->is_object())
      for (auto& [name, value] : headers->items())
        if (is_credential_header(name)) value = mask_secret(value);
  }
  return section;
}

void keep_masked_headers(ExtensionConfig& incoming, const ExtensionConfig& stored) {
  auto* in = std::get_if<ExtensionConfig::StreamableHttp>(&incoming.kind);
  const auto* old = std::get_if<ExtensionConfig::StreamableHttp>(&stored.kind);
  if (!in || !old) return;
  for (auto& [name, value] : in->headers) {
    if (!is_credential_header(name)) continue;
    auto kept = old->headers.find(name);
    if (kept != old->headers.end() && value == mask_secret(Json(kept->second))) value = kept->second;
  }
}

}  // namespace nuvex::acp::extensions
