#include "acp/turn/cancel.hpp"

#include <chrono>

#include "acp/session_table.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"

namespace nuvex::acp {

namespace {
constexpr std::chrono::milliseconds kBridgeTimeout{500};
}  // namespace

std::optional<std::string> bridge_cancel_url(std::string_view bridge_url) {
  auto url = net::Url::parse(bridge_url);
  if (!url) return std::nullopt;
  if (url->scheme() != "http" || url->host() != "127.0.0.1") return std::nullopt;
  if (!url->port_unless_default()) return std::nullopt;
  if (url->user() || url->password()) return std::nullopt;
  std::string_view base = bridge_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/v1/cancel-session";
}

void cancel_desktop_bridge_session(const std::string& session_id) {
  if (base::env_utf8("VELMORA_VODEVER_ONLY") != "1") return;
  auto bridge = base::env_utf8("VELMORA_BRIDGE_URL");
  if (!bridge) return;
  auto target = bridge_cancel_url(*bridge);
  if (!target) return;
  auto bridge_token = base::env_utf8("VELMORA_BRIDGE_TOKEN");
  if (!bridge_token) return;
  // A client of its own: no proxy may see the token, and no pooled
  // connection may outlive this one request.
  const net::HttpClient client(net::HttpClientOptions{.proxy = std::string()});
  net::HttpRequest request{
      .method = "POST",
      .url = *target,
      .headers = {{"Authorization", "Bearer " + *bridge_token}, {"Content-Type", "application/json"}},
      .body = base::to_compact(base::Json{{"session_id", session_id}}),
      .timeout = kBridgeTimeout,
  };
  (void)client.send(request);  // whatever the bridge answers, the turn is cancelled here already
}

void cancel_prompt(const MethodContext& ctx, SessionTable& table, const acp_sdk::CancelNotification& notification) {
  const std::string session_id = notification.session_id;
  base::log::debug("cancel request", {{"session_id", session_id}});
  auto token = ctx.active_runs->agent_cancel_token(session_id);
  if (!token) {
    if (!table.find_acp_session(session_id))
      base::log::warn("cancel request for unknown session", {{"session_id", session_id}});
    return;
  }
  base::log::info("prompt cancelled", {{"session_id", session_id}});
  token->cancel();
  cancel_desktop_bridge_session(session_id);
}

}  // namespace nuvex::acp
