#include "acp_sdk/types/log_form.hpp"

#include "base/ascii.hpp"

namespace nuvex::acp_sdk {

namespace {

constexpr std::string_view kHidden = "***";

void hide_values(Json& list, bool (*hide)(std::string_view name)) {
  for (auto& entry : list) {
    const Json* name = base::find_member(entry, "name");
    if (name && name->is_string() && hide(name->get_ref<const std::string&>())) entry["value"] = kHidden;
  }
}

template <class Request>
Json with_hidden_servers(const Request& request) {
  Json out = to_json(request);
  if (Json* servers = base::find_member(out, "mcpServers")) {
    Json hidden = Json::array();
    for (const auto& server : request.mcp_servers) hidden.push_back(log_form(server));
    *servers = std::move(hidden);
  }
  return out;
}

}  // namespace

bool is_credential_name(std::string_view name) {
  static constexpr std::string_view kParts[] = {"authorization", "cookie", "key", "token", "secret"};
  const std::string lower = base::ascii_lower(name);
  for (std::string_view part : kParts) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

Json log_form(const McpServer& server) {
  Json out = to_json(server);
  if (Json* env = base::find_member(out, "env")) hide_values(*env, [](std::string_view) { return true; });
  if (Json* headers = base::find_member(out, "headers")) hide_values(*headers, &is_credential_name);
  return out;
}

Json log_form(const NewSessionRequest& request) { return with_hidden_servers(request); }
Json log_form(const LoadSessionRequest& request) { return with_hidden_servers(request); }
Json log_form(const ForkSessionRequest& request) { return with_hidden_servers(request); }
Json log_form(const ResumeSessionRequest& request) { return with_hidden_servers(request); }

}  // namespace nuvex::acp_sdk
