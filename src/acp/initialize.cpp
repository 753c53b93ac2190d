#include "acp/initialize.hpp"

#include "acp/agent.hpp"
#include "base/log.hpp"

namespace nuvex::acp {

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

namespace {

// A `_meta` that does not read as the capability record counts as none.
std::optional<NuvexClientCapabilities> read_client_capabilities(const acp_sdk::ClientCapabilities& caps) {
  if (!caps.meta || !caps.meta->is_object()) return std::nullopt;
  Json copy = *caps.meta;
  auto meta = from_json(copy, base::Tag<ClientCapabilitiesMeta>{});
  if (!meta) return std::nullopt;
  return std::move(meta->nuvex);
}

bool is_true(const std::optional<bool>& flag) { return flag.value_or(false); }

}  // namespace

Json NuvexAcpAgent::on_initialize(const acp_sdk::InitializeRequest& request) {
  if (base::log::enabled(base::log::Level::Debug)) {
    const std::string text = to_json(request).dump();
    base::log::debug("initialize request", {{"request", text}});
  }
  const auto& caps = request.client_capabilities;
  client_fs_capabilities_.set(caps.fs);
  client_terminal_.set(caps.terminal);

  const auto nuvex_caps = read_client_capabilities(caps);
  client_mcp_host_info_.set(extract_client_mcp_host_info(request, nuvex_caps));
  custom_notifications_.set(nuvex_caps && is_true(nuvex_caps->custom_notifications));
  recipe_parameter_requests_.set(nuvex_caps && is_true(nuvex_caps->recipe_parameter_requests));
  tool_call_label_enrichment_.set(nuvex_caps && is_true(nuvex_caps->tool_call_label_enrichment));

  client_form_elicitation_.set(caps.elicitation && caps.elicitation->form.has_value());
  bool login_shell = false;
  if (request.meta && request.meta->is_object()) {
    auto it = request.meta->find("nuvex/useLoginShellPath");
    login_shell = it != request.meta->end() && it->is_boolean() && it->get<bool>();
  }
  use_login_shell_path_.set(login_shell);

  return initialize_response(agent_version_);
}

acp_sdk::AuthenticateResponse NuvexAcpAgent::on_authenticate(const acp_sdk::AuthenticateRequest&) { return {}; }

}  // namespace nuvex::acp
