#include "providers/acp_agent/mcp_servers.hpp"

#include "base/log.hpp"
#include "base/overloaded.hpp"

namespace nuvex::providers::acp_agent {

namespace {
constexpr std::string_view kTarget = "nuvex::acp::provider";
}

std::vector<acp_sdk::McpServer> extension_configs_to_mcp_servers(const std::vector<config::ExtensionConfig>& configs) {
  std::vector<acp_sdk::McpServer> out;
  for (const auto& config : configs) {
    std::visit(base::Overloaded{
                   [&](const config::ExtensionConfig::Stdio& s) {
                     acp_sdk::McpServerStdio entry;
                     entry.name = s.name;
                     entry.command = s.cmd;
                     entry.args = s.args;
                     for (const auto& [k, v] : s.envs.get_env()) entry.env.push_back({k, v, std::nullopt});
                     out.emplace_back(std::move(entry));
                   },
                   [&](const config::ExtensionConfig::StreamableHttp& h) {
                     if (h.socket) {
                       base::log::write(kTarget, base::log::Level::Debug,
                                        "skipping socket-backed HTTP extension, unsupported by ACP", {{"name", h.name}});
                       return;
                     }
                     acp_sdk::McpServerHttp entry;
                     entry.name = h.name;
                     entry.url = h.uri;
                     for (const auto& [k, v] : h.headers) entry.headers.push_back({k, v, std::nullopt});
                     out.emplace_back(std::move(entry));
                   },
                   [](const auto&) {},
               },
               config.kind);
  }
  return out;
}

std::vector<acp_sdk::McpServer> filter_supported_servers(const std::vector<acp_sdk::McpServer>& servers,
                                                         const acp_sdk::McpCapabilities& capabilities) {
  std::vector<acp_sdk::McpServer> out;
  for (const auto& server : servers) {
    std::visit(base::Overloaded{
                   [&](const acp_sdk::McpServerStdio&) { out.push_back(server); },
                   [&](const acp_sdk::McpServerHttp& h) {
                     if (capabilities.http) {
                       out.push_back(server);
                     } else {
                       base::log::write(kTarget, base::log::Level::Debug,
                                        "skipping HTTP server, agent lacks capability", {{"name", h.name}});
                     }
                   },
                   [&](const acp_sdk::McpServerSse& s) {
                     base::log::write(kTarget, base::log::Level::Debug, "skipping SSE server, unsupported",
                                      {{"name", s.name}});
                   },
                   [](const acp_sdk::McpServerAcp&) {},
               },
               server);
  }
  return out;
}

}  // namespace nuvex::providers::acp_agent
