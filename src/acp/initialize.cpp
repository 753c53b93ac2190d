#include "acp/initialize.hpp"

namespace nuvex::acp {

using base::Json;

Json agent_capabilities_meta() { return Json{{"nuvex", Json{{"recipeParameterScopes", Json::object()}}}}; }

Json initialize_response(std::string_view version) {
  acp_sdk::InitializeResponse reply;
  reply.protocol_version = acp_sdk::kCurrentProtocolVersion;
  auto& caps = reply.agent_capabilities;
  caps.load_session = true;
  caps.prompt_capabilities.image = true;
  caps.prompt_capabilities.audio = false;
  caps.prompt_capabilities.embedded_context = true;
  caps.mcp_capabilities.http = true;
  caps.mcp_capabilities.sse = false;
  caps.session_capabilities.list = acp_sdk::Empty{};
  caps.session_capabilities.delete_ = acp_sdk::Empty{};
  caps.session_capabilities.close = acp_sdk::Empty{};
  caps.meta = agent_capabilities_meta();
  acp_sdk::Implementation info;
  info.name = "nuvex";
  info.version = std::string(version);
  reply.agent_info = std::move(info);
  acp_sdk::AuthMethodAgent method;
  method.id = "nuvex-provider";
  method.name = "Configure Provider";
  method.description = "Run `nuvex configure` to set up your AI provider and API key";
  reply.auth_methods.emplace_back(std::move(method));
  Json out = to_json(reply);
  // The record's writer always writes the MCP-over-ACP flag and the auth
  // capability; this agent announces neither.
  Json& written = out["agentCapabilities"];
  written["mcpCapabilities"].erase("acp");
  written.erase("auth");
  return out;
}

}  // namespace nuvex::acp
