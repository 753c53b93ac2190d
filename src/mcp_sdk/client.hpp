#pragma once

// The client role of the Model Context Protocol on a JSON-RPC peer: the
// opening exchange with its version negotiation, requests with their result
// kinds, and the handler through which the server's own requests and
// notifications are answered.
//
// Negotiation. With an offer that holds "2026-07-28" the client first sends
// "server/discover" whose `_meta` holds "io.modelcontextprotocol/protocolVersion",
// "io.modelcontextprotocol/clientInfo" and "io.modelcontextprotocol/clientCapabilities".
// A result whose `supportedVersions` holds the offered modern version makes
// the connection modern: the peer information comes from that result, no
// "initialize" is sent, and every later request carries the three keys in
// its `_meta`. Any error answer, or none within 10 s, falls back to the
// classic "initialize" with the offer's fallback version (when the offer has
// one) on the same connection. Without an offer the classic handshake runs
// with the handler's own version.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancellation.hpp"
#include "base/deadline.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "jsonrpc/peer.hpp"
#include "jsonrpc/transport.hpp"
#include "mcp_sdk/service_error.hpp"
#include "mcp_sdk/types.hpp"

namespace nuvex::mcp {

inline constexpr std::string_view kModernProtocolVersion = "2026-07-28";
inline constexpr std::string_view kClassicProtocolVersion = "2025-11-25";

// What the server reported at the opening exchange.
struct PeerInfo {
  Json capabilities = Json::object();
  std::string protocol_version;
  std::optional<Json> server_info;  // the implementation record {"name","version",...}
  std::optional<std::string> instructions;
  std::optional<Json> meta;  // "_meta"
};

// The params of "initialize" (and the modern `_meta` keys) as the handler
// gives them.
struct ClientIdentity {
  std::string protocol_version;
  Json capabilities = Json::object();
  Json client_info = Json::object();
};

struct VersionOffer {
  std::vector<std::string> versions;    // in preference order
  std::optional<std::string> fallback;  // the classic version when the probe fails
};

// The agent's side of a connection.
class ClientHandler {
 public:
  virtual ~ClientHandler() = default;
  virtual ClientIdentity identity() const = 0;
  // A server request ("ping", "roots/list", "elicitation/create", ...). Runs
  // on the task pool; may wait (a user's answer), but not past `token`, which
  // fires when the connection ends or the request's own wait is given up.
  // The request's `_meta` is the params' member "_meta", when present.
  virtual base::Expected<Json, ErrorData> on_request(const std::string& method, const Json& params,
                                                     const base::CancellationToken& token) = 0;
  // A server notification, in arrival order; must not wait.
  virtual void on_notification(const std::string& method, const Json& params) = 0;
};

// A request handed to the connection, waiting for its answer.
class PendingCall {
 public:
  explicit PendingCall(jsonrpc::PendingRequest request) : request_(std::move(request)) {}
  const Json& id() const { return request_.id(); }
  // The result object, or Remote / TransportClosed. Cancelled or TimedOut
  // leave the call pending.
  base::Expected<base::Expected<Json, ServiceError>, base::WaitError> wait(const base::CancellationToken& token,
                                                                           base::Deadline deadline);

 private:
  jsonrpc::PendingRequest request_;
};

class ClientService {
 public:
  // Runs the opening exchange. `timeout` bounds all of it, the discover
  // probe included (Timeout); without it only the probe has a limit, its
  // 10 s. `token` abandons it (Cancelled). `timeout` also bounds each later
  // write that its caller gives no token (`jsonrpc::Handlers::write_timeout`):
  // notifications, the cancellation of a call, answers to the server.
  static base::Expected<std::shared_ptr<ClientService>, InitError> start(
      std::unique_ptr<jsonrpc::Transport> transport, std::shared_ptr<ClientHandler> handler,
      std::optional<VersionOffer> offer, const base::CancellationToken& token = {},
      std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Closes the connection.
  ~ClientService();

  const std::optional<PeerInfo>& peer_info() const { return peer_info_; }
  bool is_modern() const { return modern_; }

  // Sends a request (with the modern `_meta` keys when modern).
  // `token` bounds the write (see `jsonrpc::Peer::start_request`); without
  // it the write has the bound said at `start`.
  base::Expected<PendingCall, ServiceError> start_request(std::string_view method, Json params,
                                                          const std::optional<base::CancellationToken>& token = {});
  // Bounded as said at `start`.
  base::Expected<void, ServiceError> notify(std::string_view method, Json params);
  // "notifications/cancelled" {requestId, reason}.
  base::Expected<void, ServiceError> send_cancelled(const Json& request_id, std::string_view reason);

  // A request of the modern protocol that may come back with
  // "resultType":"input_required": each of its `inputRequests` (key ->
  // {method, params}) is answered by the handler as if the server had sent
  // it, and the request is sent again with `inputResponses` (key -> result)
  // and the returned `requestState`, at most `max_rounds` times in all.
  // Waits with the token and deadline (Cancelled / Timeout errors carry no
  // reason / `timeout_for_error`).
  base::Expected<Json, ServiceError> request_multi_round(std::string_view method, Json params,
                                                         const base::CancellationToken& token, base::Deadline deadline,
                                                         std::chrono::milliseconds timeout_for_error,
                                                         std::uint32_t max_rounds = 10);

  bool is_closed() const;
  void close();

 private:
  ClientService() = default;
  std::shared_ptr<jsonrpc::Peer> peer_;
  std::shared_ptr<ClientHandler> handler_;
  std::optional<PeerInfo> peer_info_;
  bool modern_ = false;
  ClientIdentity identity_;
};

}  // namespace nuvex::mcp
