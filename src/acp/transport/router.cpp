#include "acp/transport/router.hpp"

#include <utility>

#include "acp/agent_connection.hpp"
#include "acp/transport/mcp_app_proxy.hpp"
#include "acp_sdk/http/acp_http_server.hpp"

namespace nuvex::acp::transport {

namespace {

constexpr const char* kMethods = "GET,POST,DELETE,OPTIONS";

net::ServerRoute liveness_route(std::string path) {
  net::ServerRoute route;
  // Every method, so that the CORS layer sees preflights; only GET and
  // HEAD are served.
  route.method = "*";
  route.path = std::move(path);
  route.handler = [](net::ServerRequest& request, net::Responder responder) {
    if (request.method == "GET" || request.method == "HEAD") {
      responder.respond(net::ServerResponse::text(200, "ok"));
    } else {
      responder.respond(net::ServerResponse::empty(405));
    }
  };
  return route;
}

}  // namespace

std::vector<net::ServerRoute> create_acp_router_with_policy(std::shared_ptr<AcpServer> server, AcpOriginPolicy policy,
                                                            std::optional<std::string> secret) {
  acp_sdk::http::AcpHttpOptions options;
  options.allowed_origins = {std::string(kInternalOrigin)};
  auto endpoint = std::make_shared<acp_sdk::http::AcpHttpServer>(
      NuvexAgentConnection::connection_callback(std::move(server)), std::move(options));

  net::ServerRoute route;
  route.method = "*";
  route.path = std::string(kAcpPath);
  // The route owns the endpoint: its connections end when the server goes.
  route.handler = [endpoint, handler = endpoint->handler()](net::ServerRequest& request, net::Responder responder) {
    handler(request, std::move(responder));
  };
  auto shared_policy = std::make_shared<const AcpOriginPolicy>(policy);
  route.filters.push_back(log_request());
  route.filters.push_back(cors(CorsOptions{
      .policy = shared_policy,
      .allow_methods = kMethods,
      .allow_headers = "content-type,accept,x-secret-key,acp-connection-id,acp-session-id,sec-websocket-version,"
                       "sec-websocket-key,connection,upgrade",
      .expose_headers = "acp-connection-id,acp-session-id",
  }));
  if (secret) route.filters.push_back(check_acp_token(std::move(*secret)));
  route.filters.push_back(enforce_origin(std::move(policy)));
  return {std::move(route)};
}

base::Result<std::vector<net::ServerRoute>> create_router(std::shared_ptr<AcpServer> server, std::string secret,
                                                          bool auth_on, std::vector<std::string> origins) {
  AcpOriginPolicy policy;
  if (!origins.empty()) {
    policy.allowed_origins = std::make_shared<const std::vector<std::string>>(std::move(origins));
    policy.allow_loopback = false;
  } else {
    policy.allowed_origins = std::make_shared<const std::vector<std::string>>(
        auth_on ? std::vector<std::string>{"null", "file://"} : std::vector<std::string>{});
    policy.allow_loopback = true;
  }
  // The MCP-app routes check the full secret themselves, with or without
  // authentication on "/acp".
  auto keyless = NUVEX_TRY(mcp_app_proxy::routes(secret));
  keyless.push_back(liveness_route("/health"));
  keyless.push_back(liveness_route("/status"));
  auto routes = create_acp_router_with_policy(std::move(server), std::move(policy),
                                              auth_on ? std::optional<std::string>(std::move(secret)) : std::nullopt);
  for (auto& route : keyless) {
    route.filters.push_back(log_request());
    route.filters.push_back(cors(CorsOptions{
        .policy = nullptr,
        .allow_methods = kMethods,
        .allow_headers = "content-type,accept,x-secret-key",
        .expose_headers = {},
    }));
    routes.push_back(std::move(route));
  }
  return routes;
}

}  // namespace nuvex::acp::transport
