#include "acp_sdk/http/acp_http_server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "jsonrpc/repeated_keys.hpp"

namespace nuvex::acp_sdk::http {

namespace {

using base::Json;
using net::Responder;
using net::ServerRequest;
using net::ServerResponse;

constexpr auto kKeepAliveEvery = std::chrono::seconds(15);
// How long an agent message waits for room among those kept for a receiver
// that has not come, while no receiver comes to take them.
constexpr auto kStalledClientTimeout = std::chrono::seconds(30);
constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kEventStreamType = "text/event-stream";

// Methods whose messages belong to one session, so an HTTP client must say
// which in the session header.
const std::set<std::string, std::less<>> kSessionScopedMethods = {
    "session/cancel",   "session/close",     "session/delete", "session/fork",
    "session/load",     "session/prompt",    "session/resume", "session/set_config_option",
    "session/set_mode", "session/set_model",
};

// Where an agent message goes: none is the connection's own stream.
using Route = std::optional<std::string>;

std::optional<std::string> id_key(const Json& id) {
  if (id.is_string()) return "string:" + id.get<std::string>();
  if (id.is_number()) return "number:" + id.dump();
  if (id.is_null()) return std::string("null");
  return std::nullopt;
}

std::optional<std::string> params_session(const Json& message) {
  auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return std::nullopt;
  auto session = params->find("sessionId");
  if (session == params->end() || !session->is_string()) return std::nullopt;
  return session->get<std::string>();
}

bool has_method(const Json& message) { return message.contains("method"); }
bool is_request(const Json& message) { return has_method(message) && message.contains("id"); }
bool is_response(const Json& message) {
  return !has_method(message) && message.contains("id") && (message.contains("result") || message.contains("error"));
}
bool is_initialize(const Json& message) {
  auto version = message.find("jsonrpc");
  auto method = message.find("method");
  return version != message.end() && *version == "2.0" && message.contains("id") && method != message.end() &&
         *method == "initialize";
}

// The tree a client's message is routed by. A text the strict reader
// refuses only for a repeated key still reads as a message here: it goes to
// the agent, whose answer says what was wrong with it.
std::optional<Json> read_message(std::string_view text) {
  if (auto parsed = base::parse_json(text)) return std::move(*parsed);
  auto read = jsonrpc::read_with_repeated_keys(text);
  if (!read) return std::nullopt;
  return std::move(read->message);
}

std::string error_message(const Json& id, int code, std::string_view message) {
  return base::to_compact(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

ServerResponse text(int status, std::string body) {
  return ServerResponse::text(status, std::move(body), "text/plain");
}

ServerResponse json(int status, std::string body) {
  return ServerResponse::text(status, std::move(body), std::string(kJsonType));
}

struct Mailbox {
  std::deque<std::string> queue;
  std::shared_ptr<net::EventStream> receiver;
};

}  // namespace

struct Connection {
  std::string id = base::uuid_v4();
  bool websocket = false;

  std::mutex mutex;
  std::condition_variable cv;
  bool closed = false;

  // HTTP: what the client POSTed, the agent's streams and where answers go.
  std::deque<std::string> inbound;
  Mailbox connection_stream;
  std::map<std::string, Mailbox, std::less<>> sessions;
  std::map<std::string, Route, std::less<>> pending_routes;          // the client's requests
  std::map<std::string, Route, std::less<>> client_response_routes;  // the agent's requests
  // Bytes kept in the mailboxes, and all bytes a receiver ever took from
  // them; `room` is signalled when either changes or the connection closes.
  std::size_t buffered = 0;
  std::uint64_t taken = 0;
  std::condition_variable room;
  std::optional<Json> initialize_id;
  std::optional<Responder> initialize_responder;

  // WebSocket.
  std::shared_ptr<net::WebSocket> socket;
  bool initialized = false;

  // Ends the connection: wakes the agent's reader, ends the client's streams
  // and its socket. Idempotent.
  void shutdown() {
    std::vector<std::shared_ptr<net::EventStream>> receivers;
    std::optional<Responder> waiting;
    std::shared_ptr<net::WebSocket> ws;
    std::optional<Json> waiting_id;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      cv.notify_all();
      room.notify_all();
      if (connection_stream.receiver) receivers.push_back(connection_stream.receiver);
      for (auto& [_, mailbox] : sessions)
        if (mailbox.receiver) receivers.push_back(mailbox.receiver);
      connection_stream = {};
      sessions.clear();
      pending_routes.clear();
      client_response_routes.clear();
      inbound.clear();
      buffered = 0;
      waiting.swap(initialize_responder);
      waiting_id = initialize_id;
      ws = socket;
    }
    if (waiting) waiting->respond(initialize_failed(waiting_id.value_or(nullptr)));
    for (auto& receiver : receivers) receiver->close();
    if (ws) ws->close();
  }

  static ServerResponse initialize_failed(const Json& id) {
    return json(500, base::to_compact(Json{{"jsonrpc", "2.0"},
                                           {"id", id},
                                           {"error",
                                            {{"code", -32603},
                                             {"message", "Initialize failed"},
                                             {"data", "Expected initialize response from agent"}}}}));
  }

  Mailbox& session_mailbox(const std::string& session) { return sessions[session]; }

  Mailbox& mailbox_of(const Route& route) { return route ? session_mailbox(*route) : connection_stream; }

  // With the lock held. What was kept moves into the stream at once: it is
  // held within the connection's bound already, and the stream writes it
  // once its head is out.
  void attach(Mailbox& mailbox, const std::shared_ptr<net::EventStream>& stream) {
    for (auto& message : mailbox.queue) {
      buffered -= message.size();
      taken += message.size();
      stream->write_at_once(net::EventStream::event_text(message));
    }
    mailbox.queue.clear();
    mailbox.receiver = stream;
    room.notify_all();
  }

  void detach(const net::EventStream* stream) {
    std::lock_guard lock(mutex);
    if (connection_stream.receiver.get() == stream) connection_stream.receiver.reset();
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (it->second.receiver.get() == stream) it->second.receiver.reset();
      // A stream nobody reads and nothing waits on is recreated on demand.
      if (!it->second.receiver && it->second.queue.empty()) it = sessions.erase(it);
      else ++it;
    }
  }
};

struct AcpHttpServer::State : std::enable_shared_from_this<AcpHttpServer::State> {
  ConnectionCallback on_connection;
  AcpHttpOptions options;

  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<Connection>, std::less<>> connections;
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads;
  bool closing = false;

  std::condition_variable ticker_cv;
  bool stop_ticker = false;
  std::thread ticker;

  std::shared_ptr<Connection> find(std::string_view id) const {
    std::lock_guard lock(mutex);
    auto it = connections.find(id);
    return it == connections.end() ? nullptr : it->second;
  }

  std::shared_ptr<Connection> take(std::string_view id) {
    std::lock_guard lock(mutex);
    auto it = connections.find(id);
    if (it == connections.end()) return nullptr;
    auto connection = std::move(it->second);
    connections.erase(it);
    return connection;
  }

  void end(const std::shared_ptr<Connection>& connection) {
    connection->shutdown();
    std::lock_guard lock(mutex);
    auto it = connections.find(connection->id);
    if (it != connections.end() && it->second == connection) connections.erase(it);
  }

  bool enter(const std::shared_ptr<Connection>& connection);
  void handle(ServerRequest& request, Responder responder);
  void post(ServerRequest& request, Responder responder);
  void get(ServerRequest& request, Responder responder);
  void open_websocket(Responder responder);
  void keep_alive_loop();
};

namespace {

class ConnectionTransport final : public jsonrpc::Transport {
 public:
  ConnectionTransport(std::shared_ptr<Connection> connection, std::shared_ptr<AcpHttpServer::State> state)
      : connection_(std::move(connection)), state_(std::move(state)) {}
  ~ConnectionTransport() override { close(); }

  base::Result<std::optional<jsonrpc::Received>> receive() override {
    if (connection_->websocket) return receive_frame();
    std::unique_lock lock(connection_->mutex);
    connection_->cv.wait(lock, [&] { return connection_->closed || !connection_->inbound.empty(); });
    if (connection_->closed) return std::optional<jsonrpc::Received>();
    std::string message = std::move(connection_->inbound.front());
    connection_->inbound.pop_front();
    return std::optional<jsonrpc::Received>(std::move(message));
  }

  base::Result<void> send(std::string_view message, const base::CancellationToken& token) override {
    auto& c = *connection_;
    std::unique_lock lock(c.mutex);
    if (c.closed) return base::fail("ACP connection is closed");
    if (c.websocket) {
      auto socket = c.socket;
      // The socket waits for its client; others meanwhile use the
      // connection.
      lock.unlock();
      if (socket && socket->send_text(std::string(message), token)) return {};
      if (token.is_cancelled()) return std::unexpected(write_cancelled());
      return base::fail("ACP connection is closed");
    }
    auto parsed = base::parse_json(message);
    if (!parsed || !parsed->is_object()) return base::fail("the agent's message is not a JSON object");
    const Json& value = *parsed;
    if (c.initialize_responder) {
      auto responder = std::move(*c.initialize_responder);
      c.initialize_responder.reset();
      if (is_response(value) && value["id"] == *c.initialize_id) {
        auto answer = json(200, std::string(message));
        answer.headers.emplace_back(kConnectionIdHeader, c.id);
        responder.respond(std::move(answer));
        return {};
      }
      responder.respond(Connection::initialize_failed(*c.initialize_id));
      lock.unlock();
      state_->end(connection_);
      return base::fail("the agent's first message was not its answer to initialize");
    }
    Route route;
    if (is_response(value)) {
      if (auto key = id_key(value["id"])) {
        if (auto it = c.pending_routes.find(*key); it != c.pending_routes.end()) {
          route = it->second;
          c.pending_routes.erase(it);
        }
      }
    } else {
      route = params_session(value);
      if (is_request(value))
        if (auto key = id_key(value["id"])) c.client_response_routes[*key] = route;
    }
    return deliver(lock, route, std::string(message), token);
  }

  void close() override { state_->end(connection_); }

 private:
  static base::Error write_cancelled() { return base::Error::of(jsonrpc::WriteCancelled{false}, "write cancelled"); }

  // Hands `message` to the receiver of its route's stream, waiting for the
  // client as a blocking write would, or keeps it for the receiver to come.
  // When the kept messages fill the connection's bound, it waits for a
  // receiver to take them; a connection whose client takes none for the
  // stall bound is closed.
  base::Result<void> deliver(std::unique_lock<std::mutex>& lock, const Route& route, std::string message,
                             const base::CancellationToken& token) {
    auto& c = *connection_;
    const std::size_t limit = state_->options.max_buffered_bytes;
    std::uint64_t seen = c.taken;
    auto last_progress = base::Clock::now();
    while (true) {
      if (c.closed) return base::fail("ACP connection is closed");
      if (auto receiver = c.mailbox_of(route).receiver; receiver && receiver->is_open()) {
        lock.unlock();
        const bool sent = receiver->send_event(message, token);
        lock.lock();
        if (sent) return {};
        if (token.is_cancelled()) return std::unexpected(write_cancelled());
        // The client went away: the message waits for its next receiver.
        if (c.closed) continue;
        if (auto& mailbox = c.mailbox_of(route); mailbox.receiver == receiver) mailbox.receiver.reset();
        continue;
      }
      auto& mailbox = c.mailbox_of(route);
      mailbox.receiver.reset();
      if (c.buffered == 0 || c.buffered + message.size() <= limit) {
        c.buffered += message.size();
        mailbox.queue.push_back(std::move(message));
        return {};
      }
      if (c.taken != seen) {
        seen = c.taken;
        last_progress = base::Clock::now();
      }
      auto waited = base::cancellable_wait(lock, c.room, token, last_progress + kStalledClientTimeout, [&] {
        if (c.closed || c.taken != seen) return true;
        auto receiver = c.mailbox_of(route).receiver;
        return receiver && receiver->is_open();
      });
      if (waited) continue;
      if (waited.error() == base::WaitError::Cancelled) return std::unexpected(write_cancelled());
      lock.unlock();
      base::log::warn("Closing ACP connection: output waiting for its client exceeds the limit",
                      {{"connection", c.id}, {"limit", static_cast<std::int64_t>(limit)}});
      state_->end(connection_);
      return base::fail("ACP connection closed: output waiting for its client exceeds the limit");
    }
  }

  // The socket's next frame the agent should see: frames that are not
  // JSON-RPC messages are answered here, and the first must be initialize.
  base::Result<std::optional<jsonrpc::Received>> receive_frame() {
    std::shared_ptr<net::WebSocket> socket;
    {
      std::lock_guard lock(connection_->mutex);
      socket = connection_->socket;
    }
    while (true) {
      auto frame = socket->receive();
      if (!frame) return std::optional<jsonrpc::Received>();
      auto parsed = read_message(*frame);
      if (!parsed) {
        socket->send_text(error_message(nullptr, -32700, "Parse error"));
        continue;
      }
      if (parsed->is_array()) {
        // Batches are not part of this protocol version.
        base::log::warn("Closing ACP WebSocket: JSON-RPC batches are not supported", {{"connection", connection_->id}});
        close();
        return std::optional<jsonrpc::Received>();
      }
      if (!parsed->is_object()) {
        socket->send_text(error_message(nullptr, -32600, "Invalid request"));
        continue;
      }
      const Json& message = *parsed;
      if (!connection_->initialized) {
        if (is_response(message)) continue;
        if (!is_initialize(message) || message["id"].is_null()) {
          base::log::warn("Closing ACP WebSocket: the first message must be initialize",
                          {{"connection", connection_->id}});
          close();
          return std::optional<jsonrpc::Received>();
        }
        connection_->initialized = true;
      } else if (is_initialize(message)) {
        socket->send_text(error_message(message["id"], -32600, "Initialize not allowed on existing connection"));
        continue;
      }
      return std::optional<jsonrpc::Received>(std::move(*frame));
    }
  }

  std::shared_ptr<Connection> connection_;
  std::shared_ptr<AcpHttpServer::State> state_;
};

}  // namespace

bool AcpHttpServer::State::enter(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex);
  if (closing) return false;
  connections.emplace(connection->id, connection);
  // Join the threads of connections that have ended.
  std::erase_if(threads, [](auto& entry) {
    if (!entry.second->load()) return false;
    entry.first.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto transport = std::make_unique<ConnectionTransport>(connection, shared_from_this());
  threads.emplace_back(
      [callback = on_connection, transport = std::move(transport), done]() mutable {
        try {
          callback(std::move(transport));
        } catch (const std::exception& e) {
          base::log::error("ACP connection failed", {{"error", e.what()}});
        }
        transport.reset();
        done->store(true);
      },
      done);
  return true;
}

void AcpHttpServer::State::handle(ServerRequest& request, Responder responder) {
  if (!options.allowed_origins.empty()) {
    if (auto origin = request.header("Origin");
        origin && std::ranges::find(options.allowed_origins, *origin) == options.allowed_origins.end())
      return void(responder.respond(ServerResponse::empty(403)));
  }
  if (request.method == "POST") return post(request, std::move(responder));
  if (request.method == "GET") return get(request, std::move(responder));
  if (request.method == "DELETE") {
    auto id = request.header(kConnectionIdHeader);
    if (!id) return void(responder.respond(text(400, "Missing Acp-Connection-Id")));
    auto connection = take(*id);
    if (!connection) return void(responder.respond(text(404, "Unknown Acp-Connection-Id")));
    connection->shutdown();
    return void(responder.respond(ServerResponse::empty(202)));
  }
  responder.respond(text(405, "Method Not Allowed"));
}

void AcpHttpServer::State::post(ServerRequest& request, Responder responder) {
  auto type = request.header("Content-Type").value_or("");
  auto media = type.substr(0, type.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  if (!base::equal_ignoring_ascii_case(media, kJsonType))
    return void(responder.respond(text(415, "Unsupported Media Type")));
  auto parsed = read_message(request.body);
  if (!parsed) return void(responder.respond(json(400, error_message(nullptr, -32700, "Parse error"))));
  if (parsed->is_array()) return void(responder.respond(json(400, error_message(nullptr, -32600, "Invalid request"))));
  if (!parsed->is_object()) return void(responder.respond(text(400, "Invalid JSON-RPC message")));
  const Json& message = *parsed;
  auto connection_id = request.header(kConnectionIdHeader);

  if (is_initialize(message)) {
    if (connection_id) return void(responder.respond(text(400, "Initialize not allowed on existing connection")));
    if (message["id"].is_null()) return void(responder.respond(text(400, "Initialize request must include an ID")));
    auto connection = std::make_shared<Connection>();
    connection->inbound.push_back(std::move(request.body));
    connection->initialize_id = message["id"];
    connection->initialize_responder = responder;
    if (!enter(connection)) {
      connection->initialize_responder.reset();
      responder.respond(text(503, "Server shutting down"));
    }
    return;
  }
  if (!connection_id) return void(responder.respond(text(400, "Missing Acp-Connection-Id")));
  auto connection = find(*connection_id);
  if (!connection || connection->websocket) return void(responder.respond(text(404, "Unknown Acp-Connection-Id")));
  auto header_session = request.header(kSessionIdHeader);

  std::lock_guard lock(connection->mutex);
  if (connection->closed) return void(responder.respond(text(404, "Unknown Acp-Connection-Id")));
  if (!has_method(message)) {
    // The client's answer to one of the agent's requests: it must name the
    // session the request came from.
    auto key = message.contains("id") ? id_key(message["id"]) : std::nullopt;
    if (key) {
      if (auto it = connection->client_response_routes.find(*key); it != connection->client_response_routes.end()) {
        if (it->second && !header_session) return void(responder.respond(text(400, "Missing Acp-Session-Id")));
        if (it->second && *header_session != *it->second)
          return void(responder.respond(text(400, "Mismatched Acp-Session-Id")));
        connection->client_response_routes.erase(it);
      }
    }
  } else {
    auto method = message["method"].is_string() ? message["method"].get<std::string>() : std::string();
    auto session = params_session(message);
    if ((kSessionScopedMethods.contains(method) || session) && !header_session)
      return void(responder.respond(text(400, "Missing Acp-Session-Id")));
    if (header_session && session && *header_session != *session)
      return void(responder.respond(text(400, "Mismatched Acp-Session-Id")));
    Route route = header_session ? Route(std::string(*header_session)) : session;
    if (is_request(message))
      if (auto key = id_key(message["id"]))
        // Loading a session replays it before answering; the answer itself
        // goes where the client waits for connection-level answers.
        connection->pending_routes[*key] = method == "session/load" ? Route() : route;
  }
  connection->inbound.push_back(std::move(request.body));
  connection->cv.notify_all();
  responder.respond(ServerResponse::empty(202));
}

void AcpHttpServer::State::get(ServerRequest& request, Responder responder) {
  if (base::equal_ignoring_ascii_case(request.header("Upgrade").value_or(""), "websocket"))
    return open_websocket(std::move(responder));
  if (base::ascii_lower(request.header("Accept").value_or("")).find(kEventStreamType) == std::string::npos)
    return void(responder.respond(text(406, "Not Acceptable")));
  auto connection_id = request.header(kConnectionIdHeader);
  if (!connection_id) return void(responder.respond(text(400, "Missing Acp-Connection-Id")));
  auto connection = find(*connection_id);
  if (!connection) return void(responder.respond(text(404, "Unknown Acp-Connection-Id")));
  auto session = request.header(kSessionIdHeader);

  auto stream = net::EventStream::create();
  {
    std::lock_guard lock(connection->mutex);
    if (connection->closed) return void(responder.respond(text(404, "Unknown Acp-Connection-Id")));
    Mailbox* mailbox = connection->websocket ? nullptr
                       : session             ? &connection->session_mailbox(std::string(*session))
                                             : &connection->connection_stream;
    if (!mailbox || (mailbox->receiver && mailbox->receiver->is_open()))
      return void(responder.respond(text(409, "Outbound stream already has an active receiver")));
    connection->attach(*mailbox, stream);
  }
  std::weak_ptr<Connection> weak = connection;
  stream->on_close([weak, raw = stream.get()] {
    if (auto c = weak.lock()) c->detach(raw);
  });
  ServerResponse response;
  response.headers = {{"Content-Type", std::string(kEventStreamType)}, {"Cache-Control", "no-cache"}};
  response.event_stream = std::move(stream);
  responder.respond(std::move(response));
}

void AcpHttpServer::State::open_websocket(Responder responder) {
  auto connection = std::make_shared<Connection>();
  connection->websocket = true;
  ServerResponse response;
  response.headers.emplace_back(kConnectionIdHeader, connection->id);
  std::weak_ptr<State> weak = shared_from_this();
  response.websocket = [weak, connection](std::shared_ptr<net::WebSocket> socket) {
    {
      std::lock_guard lock(connection->mutex);
      connection->socket = socket;
    }
    auto state = weak.lock();
    if (!state || !state->enter(connection)) socket->close();
  };
  responder.respond(std::move(response));
}

// Comments on idle streams keep clients and proxies from timing them out.
void AcpHttpServer::State::keep_alive_loop() {
  std::unique_lock lock(mutex);
  while (!ticker_cv.wait_for(lock, kKeepAliveEvery, [&] { return stop_ticker; })) {
    std::vector<std::shared_ptr<Connection>> live;
    for (auto& [_, connection] : connections) live.push_back(connection);
    lock.unlock();
    for (auto& connection : live) {
      std::lock_guard connection_lock(connection->mutex);
      if (connection->connection_stream.receiver) connection->connection_stream.receiver->write_at_once(":\n\n");
      for (auto& [_, mailbox] : connection->sessions)
        if (mailbox.receiver) mailbox.receiver->write_at_once(":\n\n");
    }
    lock.lock();
  }
}

AcpHttpServer::AcpHttpServer(ConnectionCallback on_connection, AcpHttpOptions options)
    : state_(std::make_shared<State>()) {
  state_->on_connection = std::move(on_connection);
  state_->options = std::move(options);
  state_->ticker = std::thread([state = state_.get()] { state->keep_alive_loop(); });
}

AcpHttpServer::~AcpHttpServer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    state_->stop_ticker = true;
  }
  state_->ticker_cv.notify_all();
  state_->ticker.join();
  close_all();
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads;
  {
    std::lock_guard lock(state_->mutex);
    threads.swap(state_->threads);
  }
  for (auto& [thread, _] : threads) thread.join();
}

net::RequestHandler AcpHttpServer::handler() const {
  return
      [state = state_](ServerRequest& request, Responder responder) { state->handle(request, std::move(responder)); };
}

net::ServerRoute AcpHttpServer::route(std::string path) const {
  return {.method = "*", .path = std::move(path), .handler = handler()};
}

std::size_t AcpHttpServer::connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

void AcpHttpServer::close_all() {
  std::map<std::string, std::shared_ptr<Connection>, std::less<>> connections;
  {
    std::lock_guard lock(state_->mutex);
    connections.swap(state_->connections);
  }
  for (auto& [_, connection] : connections) connection->shutdown();
}

}  // namespace nuvex::acp_sdk::http
