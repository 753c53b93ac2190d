#include "jsonrpc/peer.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/json_taking.hpp"
#include "base/log.hpp"
#include "base/task_pool.hpp"
#include "jsonrpc/repeated_keys.hpp"

namespace nuvex::jsonrpc {

namespace {
constexpr auto kSpinBeforeSleeping = std::chrono::microseconds(50);
}  // namespace

namespace {

// Writes `value` as compact JSON at the end of `out`, the way `to_compact`
// does, without building a separate text first.
void append_compact(std::string& out, const Json& value) {
  nlohmann::detail::serializer<Json> s(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                       Json::error_handler_t::replace);
  s.dump(value, false, false, 0);
}

// Method names are plain ASCII words almost always; those need no escaping.
void append_string(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      append_compact(out, Json(text));
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

void append_error(std::string& out, const ErrorObject& error) {
  out += R"({"code":)";
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, error.code).ptr);
  out += R"(,"message":)";
  append_compact(out, Json(error.message));
  if (error.data) {
    out += R"(,"data":)";
    append_compact(out, *error.data);
  }
  out += '}';
}

// Our request ids are integers; a peer may echo one as any JSON number.
std::optional<std::int64_t> own_id(const Json& id) {
  if (id.is_number_integer()) return id.get<std::int64_t>();
  if (id.is_number_unsigned()) {
    const auto u = id.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (id.is_number_float()) {
    const double d = id.get<double>();
    if (d >= 0 && d < 0x1p63 && std::floor(d) == d) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<ErrorObject> read_error_object(Json& error) {
  if (!error.is_object()) return std::nullopt;
  Json *code = nullptr, *message = nullptr, *data = nullptr;
  for (auto& [k, v] : error.get_ref<Json::object_t&>()) {
    if (k == "code") code = &v;
    else if (k == "message") message = &v;
    else if (k == "data") data = &v;
  }
  if (!code || !message || !message->is_string()) return std::nullopt;
  auto c = base::read_i64(*code);
  if (!c) return std::nullopt;
  ErrorObject out{*c, std::move(message->get_ref<std::string&>()), std::nullopt};
  if (data) out.data = std::move(*data);
  return out;
}

CallError closed_error(std::string detail = "Transport closed") {
  return CallError{CallError::Kind::Closed, {}, std::move(detail)};
}

// The connection whose task runs on this thread, if any: a peer destroyed
// by its own task must not wait for that task to end.
thread_local const void* t_running_task_of = nullptr;

}  // namespace

struct Peer::State : std::enable_shared_from_this<Peer::State> {
  State(std::unique_ptr<Transport> t, Handlers h)
      : transport(std::move(t)),
        handlers(std::move(h)),
        ordered(static_cast<bool>(handlers.on_message)),
        write_timeout(handlers.write_timeout) {}

  struct Incoming {
    std::uint64_t seq;
    base::CancellationToken token;
  };

  // One of our requests waiting for its answer: a waiter (`tx`) or a
  // callback run as a connection task.
  struct Pending {
    std::string method;
    std::optional<base::OneshotSender<Response>> tx;
    std::move_only_function<void(Response)> on_answer;
  };

  std::unique_ptr<Transport> transport;
  // Let go once the connection is over and no request handler runs, so that
  // what they hold (often the peer itself) does not keep the peer alive.
  Handlers handlers;
  const bool ordered;
  // Kept apart from `handlers`, which go before the last write may.
  const std::optional<std::chrono::milliseconds> write_timeout;
  // The peer this is the state of, for ordered handlers; set before the
  // reader starts.
  std::weak_ptr<Peer> owner;
  std::thread reader;
  // Incoming requests' tokens are its children: one cancel at the end
  // reaches all of them.
  const base::CancellationToken close_token;

  mutable std::mutex mu;
  bool closed = false;
  std::int64_t next_id = 0;
  std::unordered_map<std::int64_t, Pending> pending;
  std::unordered_map<std::string, Incoming> incoming;  // by the compact text of the id
  std::uint64_t next_seq = 0;
  std::size_t handlers_running = 0;
  // Answers to messages that do not read, not yet written.
  std::size_t refusals_waiting = 0;
  static constexpr std::size_t kMaxRefusalsWaiting = 64;
  static constexpr std::size_t kMaxHandlersRunning = 256;
  bool reader_done = false;
  std::size_t tasks_running = 0;
  std::condition_variable tasks_idle;

  void run() {
    for (;;) {
      auto message = transport->receive();
      if (!message) {
        base::log::warn("JSON-RPC connection failed", {{"error", message.error().full_message()}});
        break;
      }
      if (!*message) break;
      if (auto* failure = std::get_if<RequestFailure>(&**message)) {
        fail_request(std::move(*failure));
        continue;
      }
      handle(std::get<std::string>(std::move(**message)));
    }
    shutdown();
    wait_for_tasks();
    if (handlers.on_closed) handlers.on_closed();
    Handlers released;
    std::lock_guard lk(mu);
    reader_done = true;
    release_handlers_if_idle(released);
  }

  // Called with `mu` held; `out` is destroyed by the caller after unlocking.
  void release_handlers_if_idle(Handlers& out) {
    if (reader_done && handlers_running == 0) out = std::exchange(handlers, Handlers{});
  }

  // Idempotent: the first call fails the pending requests and cancels the
  // incoming ones and the connection tasks.
  void shutdown() {
    std::unordered_map<std::int64_t, Pending> failed;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      closed = true;
      failed.swap(pending);
      // Counted now, so that a reader ending at the same time waits for
      // these callbacks too.
      for (auto& [id, p] : failed)
        if (!p.tx && p.on_answer) ++tasks_running;
    }
    transport->close();
    close_token.cancel();
    for (auto& [id, p] : failed) deliver(std::move(p), std::unexpected(closed_error()), Admit::Counted);
  }

  void wait_for_tasks() {
    std::unique_lock lk(mu);
    if (tasks_idle.wait_for(lk, handlers.task_grace, [this] { return tasks_running == 0; })) return;
    base::log::warn("JSON-RPC connection tasks still run after the connection ended",
                    {{"tasks", static_cast<std::int64_t>(tasks_running)}});
  }

  enum class Admit {
    Open,     // refused once the connection is closed
    Always,   // an answer callback, which runs also to be told of the close
    Counted,  // the same, already counted in `tasks_running`
  };

  bool run_task(ConnectionTask task, Admit admit = Admit::Open) {
    base::CancellationToken token = close_token.child_token();
    if (admit != Admit::Counted) {
      std::lock_guard lk(mu);
      if (closed && admit == Admit::Open) return false;
      ++tasks_running;
    }
    base::spawn([self = shared_from_this(), task = std::move(task), token = std::move(token)]() mutable {
      {
        const void* outer = std::exchange(t_running_task_of, self.get());
        task(token);
        // What the task holds goes while it still counts as running.
        task = nullptr;
        t_running_task_of = outer;
      }
      std::lock_guard lk(self->mu);
      if (--self->tasks_running == 0) self->tasks_idle.notify_all();
    }).detach();
    return true;
  }

  void deliver(Pending p, Response response, Admit admit = Admit::Always) {
    if (p.tx) {
      p.tx->send(std::move(response));
    } else if (p.on_answer) {
      run_task([on_answer = std::move(p.on_answer), response = std::move(response)](
                   const base::CancellationToken&) mutable { on_answer(std::move(response)); },
               admit);
    }
  }

  void fail_request(RequestFailure failure) {
    const auto key = own_id(failure.id);
    std::optional<Pending> p;
    if (key) {
      std::lock_guard lk(mu);
      if (auto node = pending.extract(*key)) p.emplace(std::move(node.mapped()));
    }
    if (!p) return;
    std::string detail = failure.error.full_message();
    deliver(std::move(*p),
            std::unexpected(CallError{CallError::Kind::Send, {}, std::move(detail), std::move(failure.error)}));
  }

  void handle(std::string text) {
    auto parsed = base::parse_json_taking(std::move(text));
    if (!parsed) {
      refuse_unreadable(text, parsed.error());
      return;
    }
    Json& message = *parsed;
    if (!message.is_object()) {
      base::log::debug("Skipping a JSON-RPC message that is not an object");
      return;
    }
    Json *id = nullptr, *method = nullptr, *params = nullptr, *result = nullptr, *error = nullptr;
    for (auto& [k, v] : message.get_ref<Json::object_t&>()) {
      if (k == "id") id = &v;
      else if (k == "method") method = &v;
      else if (k == "params") params = &v;
      else if (k == "result") result = &v;
      else if (k == "error") error = &v;
    }
    if (method) {
      const bool usable_id = id && (id->is_string() || id->is_number());
      // An ordered handler reads the params itself and answers those that do
      // not fit its record with an error of its own protocol.
      const bool bad_params =
          !ordered && params && !params->is_null() && !params->is_object() && !params->is_array();
      if (!method->is_string() || bad_params || (id && !usable_id)) {
        base::log::debug("Skipping a malformed JSON-RPC request");
        if (usable_id) answer_later(std::move(*id), invalid_request());
        return;
      }
      Json p = params ? std::move(*params) : Json();
      if (ordered) {
        // Held for the call: a peer whose last owner lets go meanwhile is
        // destroyed here afterwards, not under the handler.
        auto peer = owner.lock();
        if (!peer) return;  // going away: its connection ends
        IncomingMessage incoming{std::move(method->get_ref<std::string&>()), std::move(p), Json(), Responder()};
        if (id) {
          incoming.id = *id;
          incoming.responder = Responder(std::make_shared<Responder::Slot>(weak_from_this(), std::move(*id)));
        }
        handlers.on_message(*peer, incoming);
        return;
      }
      if (id) {
        dispatch(std::move(*id), std::move(method->get_ref<std::string&>()), std::move(p));
      } else if (handlers.on_notification) {
        handlers.on_notification(method->get_ref<const std::string&>(), std::move(p));
      }
      return;
    }
    if (!id || (result != nullptr) == (error != nullptr)) {
      base::log::debug("Skipping a JSON-RPC message that is neither a request nor a response");
      return;
    }
    const auto key = own_id(*id);
    std::optional<ErrorObject> remote;
    if (error && !(remote = read_error_object(*error))) {
      base::log::debug("Skipping a JSON-RPC response with a malformed error object");
      return;
    }
    std::optional<Pending> p;
    if (key) {
      std::lock_guard lk(mu);
      if (auto node = pending.extract(*key)) p.emplace(std::move(node.mapped()));
    }
    if (!p) {
      base::log::debug("Dropping a JSON-RPC response nobody waits for", {{"id", base::to_compact(*id)}});
      return;
    }
    if (ordered)
      base::log::debug(
          "routing response",
          {{"method", p->method}, {"id", base::to_compact(*id)}, {"ok", std::string_view(remote ? "false" : "true")}});
    if (remote) {
      deliver(std::move(*p), std::unexpected(CallError{CallError::Kind::Remote, std::move(*remote), {}}));
    } else {
      deliver(std::move(*p), std::move(*result));
    }
  }

  // A text the strict reader refused. What is not JSON at all gets a parse
  // error, as JSON-RPC has it: its sender may be waiting. A request that is
  // JSON but for a key given twice is refused as a request, so that its
  // sender learns which one failed; a notification or a response that is so
  // is skipped, as nobody waits for an answer to it.
  void refuse_unreadable(const std::string& text, const base::Error& error) {
    auto read = read_with_repeated_keys(text);
    if (!read) {
      base::log::debug("Answering a JSON-RPC message that does not parse", {{"error", error.message()}});
      answer_later(Json(), ErrorObject{kParseError, "Parse error", {}});
      return;
    }
    Json* id = nullptr;
    Json* method = nullptr;
    if (read->message.is_object()) {
      for (auto& [k, v] : read->message.get_ref<Json::object_t&>()) {
        if (k == "id") id = &v;
        else if (k == "method") method = &v;
      }
    }
    if (!method || !id || !(id->is_string() || id->is_number())) {
      base::log::debug("Skipping a JSON-RPC message that repeats a key", {{"error", error.message()}});
      return;
    }
    // Which of two ids the sender meant cannot be told.
    if (read->member.empty() && read->key == "id") {
      answer_later(Json(), invalid_request());
      return;
    }
    if (read->member == "params" && method->is_string()) {
      answer_later(std::move(*id), handlers.params_error
                                       ? handlers.params_error(error)
                                       : ErrorObject{kInvalidParams, "Invalid params", Json(error.message())});
      return;
    }
    answer_later(std::move(*id), invalid_request());
  }

  static ErrorObject invalid_request() { return ErrorObject{kInvalidRequest, "Invalid Request", {}}; }

  // Answered from the pool: the reader must never wait on a write, or a
  // peer that writes before it reads would stall both sides. A peer that
  // sends such lines and reads nothing would hold a pool thread for each;
  // past a few dozen waiting, the rest go unanswered.
  void answer_later(Json id, ErrorObject error) {
    std::unique_lock lk(mu);
    answer_later(std::move(id), std::move(error), lk);
  }
  // With `mu` held by `lk`, which it releases.
  void answer_later(Json id, ErrorObject error, std::unique_lock<std::mutex>& lk) {
    if (refusals_waiting >= kMaxRefusalsWaiting) {
      lk.unlock();
      base::log::debug("Not answering a JSON-RPC message: the peer reads no answers");
      return;
    }
    ++refusals_waiting;
    lk.unlock();
    base::spawn([self = shared_from_this(), id = std::move(id), error = std::move(error)] {
      self->send_response(id, std::unexpected(error));
      std::lock_guard lk(self->mu);
      --self->refusals_waiting;
    }).detach();
  }

  void dispatch(Json id, std::string method, Json params) {
    std::string key = base::to_compact(id);
    base::CancellationToken token = close_token.child_token();
    std::uint64_t seq;
    {
      std::unique_lock lk(mu);
      if (handlers_running >= kMaxHandlersRunning) {
        // Each handler holds a pool thread: a peer that sends requests
        // faster than they are done would take them all.
        answer_later(std::move(id), ErrorObject{kInternalError, "Internal error", Json("too many requests running")},
                     lk);
        base::log::debug("Refused a JSON-RPC request: too many of the peer's requests are running");
        return;
      }
      seq = next_seq++;
      incoming.insert_or_assign(key, Incoming{seq, token});
      ++handlers_running;
    }
    base::spawn([self = shared_from_this(), key = std::move(key), seq,
                 request = IncomingRequest{std::move(id), std::move(method), std::move(params), token}]() mutable {
      auto outcome = self->handlers.on_request ? self->handlers.on_request(request)
                                               : std::unexpected(ErrorObject{kMethodNotFound, "Method not found", {}});
      Handlers released;
      {
        std::lock_guard lk(self->mu);
        auto it = self->incoming.find(key);
        if (it != self->incoming.end() && it->second.seq == seq) self->incoming.erase(it);
        --self->handlers_running;
        self->release_handlers_if_idle(released);
      }
      self->send_response(request.id, outcome);
    });
  }

  static std::string response_head(const Json& id) {
    std::string text = R"({"jsonrpc":"2.0","id":)";
    append_compact(text, id);
    return text;
  }

  bool send_response(const Json& id, const base::Expected<Json, ErrorObject>& outcome) {
    std::string text = response_head(id);
    if (outcome) {
      text += R"(,"result":)";
      append_compact(text, *outcome);
    } else {
      text += R"(,"error":)";
      append_error(text, outcome.error());
    }
    text += '}';
    return send_response_text(text);
  }

  bool send_result_text(const Json& id, std::string_view result) {
    std::string text = response_head(id);
    constexpr std::string_view kResult = R"(,"result":)";
    text.reserve(text.size() + kResult.size() + result.size() + 1);
    text += kResult;
    text += result;
    text += '}';
    return send_response_text(text);
  }

  // The token a write gives up on: the caller's, else the connection's
  // own bound, if it has one.
  base::CancellationToken write_token(const std::optional<base::CancellationToken>& given) const {
    if (given) return *given;
    if (!write_timeout) return {};
    return close_token.child_with_deadline(base::deadline_after(*write_timeout));
  }

  bool send_response_text(const std::string& text) {
    if (auto sent = transport->send(text, write_token(std::nullopt)); !sent) {
      base::log::debug("Could not send a JSON-RPC response", {{"error", sent.error().message()}});
      return false;
    }
    return true;
  }

  bool is_closed() {
    std::lock_guard lk(mu);
    return closed;
  }

  // Registers the request before sending it (the answer may come before
  // `send` returns) and writes it; the id, or why it could not go.
  base::Expected<std::int64_t, CallError> send_request(std::string_view method, Json params, Pending p,
                                                       const std::function<void(Json&, const Json&)>& prepare,
                                                       const std::optional<base::CancellationToken>& token) {
    std::int64_t id;
    {
      std::lock_guard lk(mu);
      if (closed) return std::unexpected(closed_error());
      id = next_id++;
      pending.emplace(id, std::move(p));
    }
    if (prepare) prepare(params, Json(id));
    std::string text = R"({"jsonrpc":"2.0","id":)";
    char digits[24];
    text.append(digits, std::to_chars(digits, digits + sizeof digits, id).ptr);
    text += R"(,"method":)";
    append_string(text, method);
    if (!params.is_null()) {
      text += R"(,"params":)";
      append_compact(text, params);
    }
    text += '}';
    if (auto sent = send(text, write_token(token)); !sent) {
      forget(id);
      return std::unexpected(sent.error());
    }
    return id;
  }

  base::Expected<void, CallError> send(const std::string& text, const base::CancellationToken& token) {
    auto sent = transport->send(text, token);
    if (sent) return {};
    if (sent.error().find<WriteCancelled>())
      return std::unexpected(CallError{CallError::Kind::Cancelled, {}, "cancelled"});
    std::lock_guard lk(mu);
    if (closed) return std::unexpected(closed_error());
    std::string detail = sent.error().full_message();
    return std::unexpected(CallError{CallError::Kind::Send, {}, std::move(detail), std::move(sent).error()});
  }

  void forget(std::int64_t id) {
    std::optional<Pending> dropped;  // destroyed after the lock is released
    std::lock_guard lk(mu);
    if (auto node = pending.extract(id)) dropped.emplace(std::move(node.mapped()));
  }
};

PendingRequest::~PendingRequest() {
  if (!id_.is_number_integer()) return;  // moved from
  if (auto peer = peer_.lock()) peer->state_->forget(id_.get<std::int64_t>());
}

PendingRequest& PendingRequest::operator=(PendingRequest&& other) noexcept {
  if (this != &other) {
    PendingRequest old(std::move(*this));
    id_ = std::move(other.id_);
    rx_ = std::move(other.rx_);
    peer_ = std::move(other.peer_);
  }
  return *this;
}

base::Expected<Response, base::WaitError> PendingRequest::wait(const base::CancellationToken& token,
                                                               base::Deadline deadline) {
  // A local server often answers within tens of microseconds: the wait
  // stays awake for that long first.
  auto got = rx_.recv(token, deadline, kSpinBeforeSleeping);
  if (got) return std::move(*got);
  if (got.error() == base::WaitError::Closed) return Response(std::unexpected(closed_error()));
  return std::unexpected(got.error());
}

Peer::Peer(std::unique_ptr<Transport> transport, Handlers handlers)
    : state_(std::make_shared<State>(std::move(transport), std::move(handlers))) {}

std::shared_ptr<Peer> Peer::start(std::unique_ptr<Transport> transport, Handlers handlers) {
  std::shared_ptr<Peer> peer(new Peer(std::move(transport), std::move(handlers)));
  peer->state_->owner = peer;
  peer->state_->reader = std::thread([st = peer->state_] { st->run(); });
  return peer;
}

Peer::~Peer() {
  close();
  auto& reader = state_->reader;
  if (!reader.joinable()) return;
  // On the reader thread, or in a task of this connection, which the reader
  // may be waiting for.
  if (reader.get_id() == std::this_thread::get_id() || t_running_task_of == state_.get()) {
    reader.detach();
  } else {
    reader.join();
  }
}

base::Expected<PendingRequest, CallError> Peer::start_request(std::string_view method, Json params) {
  return start_request(method, std::move(params), {});
}

base::Expected<PendingRequest, CallError> Peer::start_request(std::string_view method, Json params,
                                                              const std::function<void(Json&, const Json&)>& prepare,
                                                              const std::optional<base::CancellationToken>& token) {
  auto [tx, rx] = base::oneshot<Response>();
  auto id = state_->send_request(method, std::move(params), State::Pending{std::string(method), std::move(tx), {}},
                                 prepare, token);
  if (!id) return std::unexpected(std::move(id).error());
  return PendingRequest(Json(*id), std::move(rx), weak_from_this());
}

base::Expected<void, CallError> Peer::send_request(std::string_view method, Json params,
                                                   std::move_only_function<void(Response)> on_answer) {
  auto id = state_->send_request(method, std::move(params),
                                 State::Pending{std::string(method), {}, std::move(on_answer)}, {}, std::nullopt);
  if (!id) return std::unexpected(std::move(id).error());
  return {};
}

bool Peer::spawn_task(ConnectionTask task) { return state_->run_task(std::move(task)); }

Response Peer::request(std::string_view method, Json params, const base::CancellationToken& token,
                       base::Deadline deadline) {
  // A peer that does not read holds the write no longer than the answer
  // would be waited for.
  base::Deadline write_deadline = deadline;
  if (state_->write_timeout) {
    const base::Deadline own = base::deadline_after(*state_->write_timeout);
    if (!write_deadline || (own && *own < *write_deadline)) write_deadline = own;
  }
  auto pending = start_request(method, std::move(params), {}, token.child_with_deadline(write_deadline));
  if (!pending) {
    if (pending.error().kind == CallError::Kind::Cancelled)
      return std::unexpected(closed_error(token.is_cancelled() ? "cancelled" : "timed out"));
    return std::unexpected(pending.error());
  }
  auto answer = pending->wait(token, deadline);
  if (answer) return std::move(*answer);
  return std::unexpected(closed_error(answer.error() == base::WaitError::Cancelled ? "cancelled" : "timed out"));
}

base::Expected<void, CallError> Peer::notify(std::string_view method, Json params,
                                             const std::optional<base::CancellationToken>& token) {
  if (is_closed()) return std::unexpected(closed_error());
  std::string text = R"({"jsonrpc":"2.0","method":)";
  append_string(text, method);
  if (!params.is_null()) {
    text += R"(,"params":)";
    append_compact(text, params);
  }
  text += '}';
  return state_->send(text, state_->write_token(token));
}

void Peer::cancel_incoming(const Json& id) {
  const std::string key = base::to_compact(id);
  std::optional<base::CancellationToken> token;
  {
    std::lock_guard lk(state_->mu);
    if (auto it = state_->incoming.find(key); it != state_->incoming.end()) token = it->second.token;
  }
  if (token) token->cancel();
}

void Peer::close() { state_->shutdown(); }

bool Peer::is_closed() const {
  std::lock_guard lk(state_->mu);
  return state_->closed;
}

struct Responder::Slot {
  Slot(std::weak_ptr<Peer::State> st, Json request_id) : state(std::move(st)), id(std::move(request_id)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (answered.load()) return;
    auto st = state.lock();
    if (!st || st->is_closed()) return;
    base::log::warn("A JSON-RPC request was dropped without an answer", {{"id", base::to_compact(id)}});
    st->send_response(id, std::unexpected(ErrorObject{kInternalError, "Internal error", Json("request was dropped")}));
  }

  std::weak_ptr<Peer::State> state;
  Json id;
  std::atomic<bool> answered{false};
};

const Json& Responder::id() const {
  static const Json none;
  return slot_ ? slot_->id : none;
}

bool Responder::first_answer() const {
  if (!slot_) return false;
  if (slot_->answered.exchange(true)) {
    base::log::debug("Dropping a second answer to a JSON-RPC request", {{"id", base::to_compact(slot_->id)}});
    return false;
  }
  return true;
}

bool Responder::respond(const base::Expected<Json, ErrorObject>& outcome) const {
  if (!first_answer()) return false;
  auto st = slot_->state.lock();
  return st && st->send_response(slot_->id, outcome);
}

bool Responder::respond_with_text(std::string_view result) const {
  if (!first_answer()) return false;
  auto st = slot_->state.lock();
  return st && st->send_result_text(slot_->id, result);
}

bool Responder::answered() const { return slot_ && slot_->answered.load(); }

Json to_json(const ErrorObject& error) {
  Json out = Json::object();
  out["code"] = error.code;
  out["message"] = error.message;
  if (error.data) out["data"] = *error.data;
  return out;
}

}  // namespace nuvex::jsonrpc
