#include "mcp_sdk/client.hpp"
#include "base/expected.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include "mcp_sdk/discover_timeout.hpp"

namespace nuvex::mcp {

namespace detail {

namespace {
std::atomic<std::chrono::milliseconds::rep> discover_timeout_ms{kDiscoverTimeout.count()};
}

std::chrono::milliseconds discover_timeout() { return std::chrono::milliseconds(discover_timeout_ms.load()); }
void set_discover_timeout(std::chrono::milliseconds timeout) { discover_timeout_ms.store(timeout.count()); }

}  // namespace detail

namespace {

constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kMetaClientInfo = "io.modelcontextprotocol/clientInfo";
constexpr std::string_view kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";

ErrorData to_error_data(jsonrpc::ErrorObject e) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  return ErrorData{static_cast<std::int32_t>(std::clamp<std::int64_t>(e.code, lo, hi)), std::move(e.message),
                   std::move(e.data)};
}

jsonrpc::ErrorObject to_error_object(ErrorData e) { return {e.code, std::move(e.message), std::move(e.data)}; }

ServiceError to_service_error(jsonrpc::CallError e) {
  switch (e.kind) {
    case jsonrpc::CallError::Kind::Remote: {
      ServiceError out{ServiceError::Kind::Remote};
      out.remote = to_error_data(std::move(e.remote));
      return out;
    }
    case jsonrpc::CallError::Kind::Send: {
      ServiceError out{ServiceError::Kind::TransportSend};
      out.detail = std::move(e.detail);
      out.cause = std::move(e.cause);
      return out;
    }
    case jsonrpc::CallError::Kind::Cancelled: return ServiceError::cancelled();
    case jsonrpc::CallError::Kind::Closed: break;
  }
  return ServiceError::closed();
}

// A failed exchange of the opening handshake; `awaited` names the answer
// that did not come.
InitError to_init_error(jsonrpc::CallError e, std::string_view awaited) {
  switch (e.kind) {
    case jsonrpc::CallError::Kind::Remote:
      return InitError{InitError::Kind::Remote, {}, to_error_data(std::move(e.remote))};
    case jsonrpc::CallError::Kind::Send:
      return InitError{InitError::Kind::Transport, std::move(e.detail), {}, std::move(e.cause)};
    case jsonrpc::CallError::Kind::Cancelled:
    case jsonrpc::CallError::Kind::Closed: break;
  }
  return InitError{InitError::Kind::ConnectionClosed, std::string(awaited), {}};
}

InitError closed_while_awaiting(std::string_view awaited) {
  return InitError{InitError::Kind::ConnectionClosed, std::string(awaited), {}};
}

Json modern_meta(const ClientIdentity& identity) {
  Json meta = Json::object();
  meta[kMetaProtocolVersion] = kModernProtocolVersion;
  meta[kMetaClientInfo] = identity.client_info;
  meta[kMetaClientCapabilities] = identity.capabilities;
  return meta;
}

// Capabilities, server record, instructions and `_meta` of an initialize or
// discover result; members of the wrong type are left out.
PeerInfo read_peer_info(Json& result, std::string protocol_version) {
  PeerInfo info;
  info.protocol_version = std::move(protocol_version);
  for (auto& [k, v] : result.get_ref<Json::object_t&>()) {
    if (k == "capabilities" && v.is_object()) info.capabilities = std::move(v);
    else if (k == "serverInfo" && !v.is_null()) info.server_info = std::move(v);
    else if (k == "instructions" && v.is_string()) info.instructions = std::move(v.get_ref<std::string&>());
    else if (k == "_meta" && v.is_object()) info.meta = std::move(v);
  }
  return info;
}

bool supports_modern(const Json& result) {
  if (!result.is_object()) return false;
  auto it = result.find("supportedVersions");
  if (it == result.end() || !it->is_array()) return false;
  return std::ranges::any_of(*it, [](const Json& v) { return v.is_string() && v == kModernProtocolVersion; });
}

// The bound of the whole opening exchange: its deadline, the time-out it
// was made from (for the error's text), and the token that gives up each of
// its writes when the caller's token or the deadline fires. A transport may
// wait for the server's reply as part of a write (an HTTP POST waits for the
// reply's head), so the writes need the bound as much as the waits.
struct ExchangeBound {
  base::Deadline deadline;
  std::chrono::milliseconds timeout{};
  base::CancellationToken writes;

  bool passed() const { return deadline && base::Clock::now() >= *deadline; }
};

// A wait of the opening exchange that ended without an answer.
InitError unanswered(base::WaitError why, std::string_view awaited, const ExchangeBound& bound) {
  switch (why) {
    case base::WaitError::TimedOut: {
      InitError out{InitError::Kind::Timeout, std::string(awaited)};
      out.timeout = bound.timeout;
      return out;
    }
    case base::WaitError::Cancelled: return InitError{InitError::Kind::Cancelled, std::string(awaited)};
    case base::WaitError::Closed: break;
  }
  return closed_while_awaiting(awaited);
}

// A write of the opening exchange that failed: given up by the caller's
// token or by the deadline, it failed as the wait would have.
InitError unsent(jsonrpc::CallError e, std::string_view awaited, const base::CancellationToken& token,
                 const ExchangeBound& bound) {
  if (e.kind == jsonrpc::CallError::Kind::Cancelled)
    return unanswered(token.is_cancelled() || !bound.passed() ? base::WaitError::Cancelled : base::WaitError::TimedOut,
                      awaited, bound);
  return to_init_error(std::move(e), awaited);
}

base::Expected<PeerInfo, InitError> initialize(jsonrpc::Peer& peer, const ClientIdentity& identity,
                                               const std::string& version, const base::CancellationToken& token,
                                               const ExchangeBound& bound) {
  constexpr std::string_view awaited = "initialize response";
  Json params = Json::object();
  params["protocolVersion"] = version;
  params["capabilities"] = identity.capabilities;
  params["clientInfo"] = identity.client_info;
  auto pending = peer.start_request("initialize", std::move(params), {}, bound.writes);
  if (!pending) return std::unexpected(unsent(std::move(pending.error()), awaited, token, bound));
  auto answer = pending->wait(token, bound.deadline);
  if (!answer) return std::unexpected(unanswered(answer.error(), awaited, bound));
  if (!*answer) return std::unexpected(to_init_error(std::move(answer->error()), awaited));
  Json& result = **answer;
  if (!result.is_object())
    return std::unexpected(InitError{InitError::Kind::InvalidResponse, base::invalid_type(result, "a map").message()});
  auto version_member = result.find("protocolVersion");
  if (version_member == result.end())
    return std::unexpected(
        InitError{InitError::Kind::InvalidResponse, base::missing_field("protocolVersion").message()});
  if (!version_member->is_string())
    return std::unexpected(
        InitError{InitError::Kind::InvalidResponse, base::invalid_type(*version_member, "a string").message()});
  std::string negotiated = std::move(version_member->get_ref<std::string&>());
  PeerInfo info = read_peer_info(result, std::move(negotiated));
  if (auto sent = peer.notify("notifications/initialized", Json(), bound.writes); !sent)
    return std::unexpected(unsent(std::move(sent.error()), "initialized notification", token, bound));
  return info;
}

enum class ProbeOutcome { Modern, FallBack };

base::Expected<std::pair<ProbeOutcome, PeerInfo>, InitError> discover(jsonrpc::Peer& peer,
                                                                      const ClientIdentity& identity,
                                                                      const base::CancellationToken& token,
                                                                      const ExchangeBound& bound) {
  constexpr std::string_view awaited = "discover response";
  Json params = Json::object();
  params["_meta"] = modern_meta(identity);
  // The probe has only part of the bound, so that a server that ignores the
  // method still gets its turn at "initialize" within it.
  auto probe_wait = detail::discover_timeout();
  if (bound.deadline) probe_wait = std::min(probe_wait, bound.timeout / 2);
  const base::Deadline probe = base::deadline_after(probe_wait);
  const base::CancellationToken probe_writes = bound.writes.child_with_deadline(probe);
  auto pending = peer.start_request("server/discover", std::move(params), {}, probe_writes);
  // A server that stays silent is taken for one that does not know the
  // method, unless the whole exchange has run out of time with it or the
  // caller gave it up; its late answer is dropped with the request.
  const auto silent = [&] { return !token.is_cancelled() && !bound.passed() && base::Clock::now() >= *probe; };
  if (!pending) {
    if (pending.error().kind == jsonrpc::CallError::Kind::Cancelled && silent())
      return std::pair{ProbeOutcome::FallBack, PeerInfo{}};
    return std::unexpected(unsent(std::move(pending.error()), awaited, token, bound));
  }
  auto answer = pending->wait(token, probe);
  if (!answer) {
    if (answer.error() == base::WaitError::TimedOut && !bound.passed())
      return std::pair{ProbeOutcome::FallBack, PeerInfo{}};
    return std::unexpected(unanswered(answer.error(), awaited, bound));
  }
  if (!*answer) {
    if (answer->error().kind == jsonrpc::CallError::Kind::Remote) return std::pair{ProbeOutcome::FallBack, PeerInfo{}};
    return std::unexpected(to_init_error(std::move(answer->error()), awaited));
  }
  Json& result = **answer;
  if (!supports_modern(result)) return std::pair{ProbeOutcome::FallBack, PeerInfo{}};
  return std::pair{ProbeOutcome::Modern, read_peer_info(result, std::string(kModernProtocolVersion))};
}

bool is_input_required(const Json& result) {
  if (!result.is_object()) return false;
  auto it = result.find("resultType");
  return it != result.end() && it->is_string() && *it == "input_required";
}

}  // namespace

base::Expected<base::Expected<Json, ServiceError>, base::WaitError> PendingCall::wait(
    const base::CancellationToken& token, base::Deadline deadline) {
  auto answer = request_.wait(token, deadline);
  if (!answer) return std::unexpected(answer.error());
  using Outcome = base::Expected<Json, ServiceError>;
  if (!*answer) return Outcome(std::unexpected(to_service_error(std::move(answer->error()))));
  return Outcome(std::move(**answer));
}

base::Expected<std::shared_ptr<ClientService>, InitError> ClientService::start(
    std::unique_ptr<jsonrpc::Transport> transport, std::shared_ptr<ClientHandler> handler,
    std::optional<VersionOffer> offer, const base::CancellationToken& token,
    std::optional<std::chrono::milliseconds> timeout) {
  const base::Deadline deadline = timeout ? base::deadline_after(*timeout) : std::nullopt;
  const ExchangeBound bound{deadline, timeout.value_or(std::chrono::milliseconds::zero()),
                            token.child_with_deadline(deadline)};
  std::shared_ptr<ClientService> service(new ClientService());
  service->handler_ = handler;
  service->identity_ = handler->identity();

  jsonrpc::Handlers handlers;
  handlers.on_request = [handler](jsonrpc::IncomingRequest& request) -> base::Expected<Json, jsonrpc::ErrorObject> {
    auto answer = handler->on_request(request.method, request.params, request.token);
    if (!answer) return std::unexpected(to_error_object(std::move(answer.error())));
    return std::move(*answer);
  };
  handlers.on_notification = [handler](const std::string& method, Json params) {
    handler->on_notification(method, params);
  };
  // Every later write gets the bound of the opening too: the cancellation
  // of a request given up, an answer to the server's own request, a
  // notification. A server that stops reading, or over HTTP never sends a
  // reply's head, must not hold the caller (a turn waiting to go on after
  // its call timed out) for good.
  if (timeout) handlers.write_timeout = *timeout;
  service->peer_ = jsonrpc::Peer::start(std::move(transport), std::move(handlers));
  auto& peer = *service->peer_;

  std::string classic_version = service->identity_.protocol_version;
  if (offer) {
    const bool offers_modern = std::ranges::find(offer->versions, kModernProtocolVersion) != offer->versions.end();
    if (offers_modern) {
      auto probe = discover(peer, service->identity_, token, bound);
      if (!probe) return std::unexpected(std::move(probe.error()));
      if (probe->first == ProbeOutcome::Modern) {
        service->peer_info_ = std::move(probe->second);
        service->modern_ = true;
        return service;
      }
      if (!offer->fallback) {
        std::string offered;
        for (const auto& v : offer->versions) offered += (offered.empty() ? "" : ", ") + v;
        return std::unexpected(InitError{InitError::Kind::UnsupportedVersion, std::move(offered), {}});
      }
    }
    if (offer->fallback) classic_version = *offer->fallback;
    else if (!offer->versions.empty()) classic_version = offer->versions.front();
  }
  auto info = initialize(peer, service->identity_, classic_version, token, bound);
  if (!info) return std::unexpected(std::move(info.error()));
  service->peer_info_ = std::move(*info);
  return service;
}

ClientService::~ClientService() {
  if (peer_) peer_->close();
}

base::Expected<PendingCall, ServiceError> ClientService::start_request(
    std::string_view method, Json params, const std::optional<base::CancellationToken>& token) {
  if (modern_) {
    if (params.is_null()) params = Json::object();
    if (params.is_object()) {
      Json& meta = params["_meta"];
      if (!meta.is_object()) meta = Json::object();
      Json keys = modern_meta(identity_);
      for (auto& [k, v] : keys.items()) meta[k] = std::move(v);
    }
  }
  // Servers report a tool's progress only when asked: a tool call asks under
  // its own request id unless the caller chose a token.
  std::function<void(Json&, const Json&)> ask_progress;
  if (method == "tools/call" && params.is_object())
    ask_progress = [](Json& p, const Json& id) {
      Json& meta = p["_meta"];
      if (!meta.is_object()) meta = Json::object();
      if (!meta.contains("progressToken")) meta["progressToken"] = id;
    };
  auto pending = peer_->start_request(method, std::move(params), ask_progress, token);
  if (!pending) return std::unexpected(to_service_error(std::move(pending.error())));
  return PendingCall(std::move(*pending));
}

base::Expected<void, ServiceError> ClientService::notify(std::string_view method, Json params) {
  auto sent = peer_->notify(method, std::move(params));
  if (!sent) return std::unexpected(to_service_error(std::move(sent.error())));
  return {};
}

base::Expected<void, ServiceError> ClientService::send_cancelled(const Json& request_id, std::string_view reason) {
  Json params = Json::object();
  params["requestId"] = request_id;
  params["reason"] = reason;
  return notify("notifications/cancelled", std::move(params));
}

base::Expected<Json, ServiceError> ClientService::request_multi_round(std::string_view method, Json params,
                                                                      const base::CancellationToken& token,
                                                                      base::Deadline deadline,
                                                                      std::chrono::milliseconds timeout_for_error,
                                                                      std::uint32_t max_rounds) {
  if (params.is_null()) params = Json::object();
  Json round_params = params;
  // Answering input requests (a user's answer) counts against the same
  // time-out and cancellation as waiting for the server.
  const base::CancellationToken bounded = token.child_with_deadline(deadline);
  auto interrupted = [&]() -> std::optional<ServiceError> {
    if (token.is_cancelled()) return ServiceError::cancelled();
    if (bounded.is_cancelled()) return ServiceError::timed_out(timeout_for_error);
    return std::nullopt;
  };
  for (std::uint32_t round = 1; round <= max_rounds; ++round) {
    auto call = start_request(method, std::move(round_params), bounded);
    if (!call) {
      if (auto stop = interrupted()) return std::unexpected(std::move(*stop));
      return std::unexpected(std::move(call.error()));
    }
    auto answer = call->wait(token, deadline);
    if (!answer) {
      switch (answer.error()) {
        case base::WaitError::Cancelled: return std::unexpected(ServiceError::cancelled());
        case base::WaitError::TimedOut: return std::unexpected(ServiceError::timed_out(timeout_for_error));
        case base::WaitError::Closed: return std::unexpected(ServiceError::closed());
      }
    }
    if (!*answer) return std::unexpected(std::move(answer->error()));
    Json& result = **answer;
    if (!is_input_required(result)) return std::move(result);
    if (round == max_rounds) break;

    // Each input request is answered as if the server had sent it; a failed
    // one is answered with its error object under "error".
    Json responses = Json::object();
    if (auto requests = result.find("inputRequests"); requests != result.end() && requests->is_object()) {
      for (auto& [key, entry] : requests->items()) {
        auto m = entry.is_object() ? entry.find("method") : entry.end();
        base::Expected<Json, ErrorData> response;
        if (!entry.is_object() || m == entry.end() || !m->is_string()) {
          response = std::unexpected(ErrorData{jsonrpc::kInvalidRequest, "input request without a method", {}});
        } else {
          auto p = entry.find("params");
          response = handler_->on_request(m->get_ref<const std::string&>(), p != entry.end() ? *p : Json(), bounded);
        }
        if (auto stop = interrupted()) return std::unexpected(std::move(*stop));
        responses[key] = response ? std::move(*response) : Json{{"error", to_json(response.error())}};
      }
    }
    round_params = params;
    if (!round_params.is_object()) round_params = Json::object();
    round_params["inputResponses"] = std::move(responses);
    if (auto state = result.find("requestState"); state != result.end())
      round_params["requestState"] = std::move(*state);
  }
  ServiceError exhausted{ServiceError::Kind::RoundsExhausted};
  exhausted.rounds = max_rounds;
  return std::unexpected(std::move(exhausted));
}

bool ClientService::is_closed() const { return peer_->is_closed(); }

void ClientService::close() { peer_->close(); }

}  // namespace nuvex::mcp
