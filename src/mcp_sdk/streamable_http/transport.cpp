#include "mcp_sdk/streamable_http/transport.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/channel.hpp"
#include "base/log.hpp"
#include "jsonrpc/byte_stream.hpp"
#include "jsonrpc/peer.hpp"
#include "mcp_sdk/streamable_http/error.hpp"

namespace nuvex::mcp::streamable_http {

namespace {

using base::Json;

constexpr std::string_view kTarget = "nuvex::mcp::streamable_http";
// How much of an unexpected answer's body its error quotes.
constexpr std::size_t kBodyStart = 512;

bool is_success(int status) { return status >= 200 && status < 300; }

bool content_type_is(const net::StreamingResponse& r, std::string_view type) {
  auto value = r.header("content-type");
  if (!value) return false;
  const std::string_view v = *value;
  return v.size() >= type.size() && base::equal_ignoring_ascii_case(v.substr(0, type.size()), type);
}

std::string body_start(net::StreamingResponse& r, const base::CancellationToken& token) {
  std::string out;
  while (out.size() < kBodyStart) {
    auto chunk = r.body.next(token);
    if (!chunk || !*chunk) break;
    out += **chunk;
  }
  if (out.size() > kBodyStart) out.resize(kBodyStart);
  return out;
}

base::Error unexpected_status(net::StreamingResponse& r, const base::CancellationToken& token) {
  std::string detail = fmt::format("HTTP {}", r.status);
  if (auto body = body_start(r, token); !body.empty()) detail += ": " + body;
  return streamable_http_error({StreamableHttpError::Kind::UnexpectedResponse, {}, std::move(detail)});
}

// DELETEs still on their way when the process ends are waited for (each is
// bounded by its own time-out), so that a server learns of the session's
// end also when the program exits right after closing it. The state is
// never destroyed: a DELETE that outlives the wait touches nothing freed.
class PendingDeletes {
 public:
  static PendingDeletes& get() {
    static PendingDeletes* p = [] {
      auto* made = new PendingDeletes;
      std::atexit([] { get().wait(std::chrono::seconds(3)); });
      return made;
    }();
    return *p;
  }
  void begin() {
    std::lock_guard lk(mu_);
    ++running_;
  }
  void end() {
    std::lock_guard lk(mu_);
    --running_;
    done_.notify_all();
  }
  void wait(std::chrono::milliseconds at_most) {
    std::unique_lock lk(mu_);
    done_.wait_for(lk, at_most, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable done_;
  int running_ = 0;
};

// What the readers hold for the peer before they wait, so that a server's
// fast stream of messages waits on its HTTP body instead of filling memory.
// One message past the byte bound is still taken (a message is at most
// jsonrpc::kMaxMessageBytes).
constexpr std::size_t kInboxMessages = 256;
constexpr std::size_t kInboxBytes = std::size_t{16} << 20;

std::size_t size_of(const jsonrpc::Received& item) {
  const auto* text = std::get_if<std::string>(&item);
  return text ? text->size() : 0;
}

// The key of a request id in `State::replies`.
std::string id_key(const Json& id) { return base::to_compact(id); }

struct State {
  explicit State(TransportOptions o) : options(std::move(o)) {}

  const TransportOptions options;
  const base::CancellationToken stop;
  base::Channel<jsonrpc::Received> inbox = base::channel<jsonrpc::Received>(kInboxMessages);
  std::mutex inbox_mu;
  std::condition_variable inbox_room;
  std::size_t inbox_bytes = 0;

  std::mutex mu;
  std::optional<std::string> session_id;
  std::optional<std::string> protocol_version;
  std::optional<Json> initialize_id;
  bool stream_started = false;
  bool closed = false;
  // The token of each reply still being read, by the id it answers: a
  // request the peer gives up (it says so with "notifications/cancelled")
  // lets go of its reply.
  std::map<std::string, base::CancellationToken> replies;

  net::Headers headers(bool post) {
    net::Headers h;
    h.reserve(4 + options.custom_headers.size());
    if (post) {
      h.emplace_back("Accept", "application/json, text/event-stream");
      h.emplace_back("Content-Type", "application/json");
    } else {
      h.emplace_back("Accept", "text/event-stream");
    }
    {
      std::lock_guard lk(mu);
      if (session_id) h.emplace_back("Mcp-Session-Id", *session_id);
      if (protocol_version) h.emplace_back("MCP-Protocol-Version", *protocol_version);
    }
    for (const auto& kv : options.custom_headers) h.push_back(kv);
    return h;
  }

  // Waits, past the inbox's bounds, until the peer takes what is queued or
  // `token` is cancelled (the item is then dropped).
  void push(jsonrpc::Received item, const base::CancellationToken& token) {
    const std::size_t bytes = size_of(item);
    {
      std::unique_lock lk(inbox_mu);
      auto room = base::cancellable_wait(lk, inbox_room, token, {},
                                         [&] { return inbox_bytes == 0 || inbox_bytes + bytes <= kInboxBytes; });
      if (!room) return;
      inbox_bytes += bytes;
    }
    if (!inbox.sender.send(std::move(item), token)) taken(bytes);
  }

  void taken(std::size_t bytes) {
    std::lock_guard lk(inbox_mu);
    inbox_bytes -= bytes;
    inbox_room.notify_all();
  }

  void fail(const Json& id, base::Error error, const base::CancellationToken& token) {
    if (stop.is_cancelled()) return;
    push(jsonrpc::RequestFailure{id, std::move(error)}, token);
  }

  void reading_reply(const Json& id, const base::CancellationToken& token) {
    std::lock_guard lk(mu);
    replies.insert_or_assign(id_key(id), token);
  }
  void reply_read(const Json& id) {
    std::lock_guard lk(mu);
    replies.erase(id_key(id));
  }
  void give_up_reply(const Json& id) {
    std::optional<base::CancellationToken> token;
    {
      std::lock_guard lk(mu);
      auto it = replies.find(id_key(id));
      if (it == replies.end()) return;
      token = it->second;
      replies.erase(it);
    }
    token->cancel();
  }

  // One message from the server; notes whether it answers `awaited`.
  void deliver_one(Json message, std::string text, const Json* awaited, bool& answered,
                   const base::CancellationToken& token) {
    if (message.is_object() && !message.contains("method")) {
      const auto id = message.find("id");
      if (id != message.end()) {
        if (awaited && *id == *awaited) answered = true;
        std::lock_guard lk(mu);
        if (initialize_id && *id == *initialize_id) {
          const auto result = message.find("result");
          if (result != message.end() && result->is_object()) {
            const auto version = result->find("protocolVersion");
            if (version != result->end() && version->is_string()) protocol_version = version->get<std::string>();
          }
        }
      }
    }
    push(std::move(text), token);
  }

  void deliver(std::string text, const Json* awaited, bool& answered, const base::CancellationToken& token) {
    auto parsed = base::parse_json(text);
    if (!parsed) {
      push(std::move(text), token);  // the peer logs and skips it
      return;
    }
    if (parsed->is_array()) {
      for (auto& item : *parsed) {
        std::string one = base::to_compact(item);
        deliver_one(std::move(item), std::move(one), awaited, answered, token);
      }
      return;
    }
    deliver_one(std::move(*parsed), std::move(text), awaited, answered, token);
  }

  struct Read {
    bool answered = false;
    bool any = false;
    std::optional<base::Error> error;
  };

  Read read_events(net::StreamingResponse& r, EventParser& parser, const Json* awaited,
                   const base::CancellationToken& token) {
    Read out;
    const auto on_event = [&](Event& e) {
      if (!e.type.empty() && e.type != "message") return;
      out.any = true;
      deliver(std::move(e.data), awaited, out.answered, token);
    };
    while (auto chunk = r.body.next(token)) {
      if (!*chunk) {
        out.error = std::move(chunk->error());
        break;
      }
      if (auto fed = parser.feed(**chunk, on_event); !fed) {
        out.error = std::move(fed.error());
        break;
      }
    }
    return out;
  }

  void read_event_reply(net::StreamingResponse r, std::optional<Json> awaited, base::CancellationToken token) {
    EventParser parser(options.max_event_line);
    auto read = read_events(r, parser, awaited ? &*awaited : nullptr, token);
    if (awaited) reply_read(*awaited);
    if (!awaited || read.answered) return;
    if (read.error) fail(*awaited, streamable_http_io_error(std::move(*read.error)), token);
    else if (!read.any) fail(*awaited, streamable_http_error({StreamableHttpError::Kind::EmptyStream}), token);
    else fail(*awaited, streamable_http_io_error(base::Error("event stream ended before the answer")), token);
  }

  void read_json_reply(net::StreamingResponse r, std::optional<Json> awaited, base::CancellationToken token) {
    std::string body;
    std::optional<base::Error> error;
    while (auto chunk = r.body.next(token)) {
      if (!*chunk) {
        error = std::move(chunk->error());
        break;
      }
      body += **chunk;
      if (body.size() > jsonrpc::kMaxMessageBytes) {
        error = base::Error(fmt::format("reply longer than {} bytes", jsonrpc::kMaxMessageBytes));
        break;
      }
    }
    if (awaited) reply_read(*awaited);
    bool answered = false;
    if (!error && !body.empty()) deliver(std::move(body), awaited ? &*awaited : nullptr, answered, token);
    if (!awaited || answered) return;
    fail(*awaited, streamable_http_io_error(error ? std::move(*error) : base::Error("reply ended before the answer")),
         token);
  }

  // The server's own event stream, reopened after a break.
  void run_stream() {
    std::optional<std::string> last_id;
    int failures = 0;
    for (;;) {
      if (stop.is_cancelled()) return;
      auto h = headers(false);
      if (last_id) h.emplace_back("Last-Event-ID", *last_id);
      auto r = options.http->get(options.uri, std::move(h), stop);
      if (r) {
        if (r->status == 405) {
          base::log::debug("The server offers no event stream of its own", {{"target", kTarget}});
          return;
        }
        if (!is_success(r->status) || !content_type_is(*r, "text/event-stream")) {
          base::log::warn(fmt::format("Could not open the server's event stream: HTTP {}", r->status),
                          {{"target", kTarget}});
          return;
        }
        EventParser parser(options.max_event_line);
        auto read = read_events(*r, parser, nullptr, stop);
        if (read.any) failures = 0;
        if (parser.last_id()) last_id = parser.last_id();
        if (read.error && !stop.is_cancelled())
          base::log::debug("The server's event stream broke",
                           {{"target", kTarget}, {"error", read.error->full_message()}});
      } else if (!stop.is_cancelled()) {
        base::log::debug("Could not open the server's event stream",
                         {{"target", kTarget}, {"error", r.error().full_message()}});
      }
      if (stop.is_cancelled()) return;
      if (++failures > options.reopen_tries) {
        base::log::warn("Gave up reopening the server's event stream", {{"target", kTarget}});
        return;
      }
      if (!base::sleep_for(options.reopen_delay, stop)) return;
    }
  }
};

class Worker final : public jsonrpc::Transport {
 public:
  explicit Worker(TransportOptions options) : st_(std::make_shared<State>(std::move(options))) {}

  ~Worker() override {
    close();
    std::lock_guard lk(threads_mu_);
    for (auto& t : threads_) t.thread.join();
  }

  base::Result<std::optional<jsonrpc::Received>> receive() override {
    auto got = st_->inbox.receiver.recv(st_->stop);
    if (!got) return std::nullopt;
    st_->taken(size_of(*got));
    return std::optional<jsonrpc::Received>(std::move(*got));
  }

  base::Result<void> send(std::string_view text, const base::CancellationToken& token) override {
    if (st_->stop.is_cancelled()) return base::fail("transport closed");
    auto parsed = base::parse_json(text);
    if (!parsed || !parsed->is_object())
      return std::unexpected(
          streamable_http_io_error(parsed ? base::Error("the message is not a JSON object") : parsed.error()));
    const Json& message = *parsed;
    const auto method_it = message.find("method");
    const std::string method =
        method_it != message.end() && method_it->is_string() ? method_it->get<std::string>() : std::string();
    const auto id_it = message.find("id");
    std::optional<Json> awaited;
    if (!method.empty() && id_it != message.end()) awaited = *id_it;
    const bool initialize = awaited && method == "initialize";
    if (initialize) {
      std::lock_guard lk(st_->mu);
      st_->initialize_id = *awaited;
    }

    // The caller's token bounds the wait for the reply's head and the read
    // of an error reply's body, since the send is not over before both are
    // in; a good reply's body belongs to the connection and ends with it.
    const base::CancellationToken request = st_->stop.child_token();
    std::optional<base::CancelRegistration> tied = token.on_cancel([request] { request.cancel(); });
    const auto given_up = [&] { return token.is_cancelled() && !st_->stop.is_cancelled(); };
    const auto cancelled = [] { return base::Error::of(jsonrpc::WriteCancelled{false}, "write cancelled"); };
    // A refusal whose body did not end within the send's bound is a send
    // given up, as one whose head never came.
    const auto refusal = [&](net::StreamingResponse& r) {
      auto why = unexpected_status(r, request);
      if (!given_up()) return why;
      base::log::debug("The server's error reply did not end within the bound of its request",
                       {{"target", kTarget}, {"status", std::to_string(r.status)}});
      return cancelled();
    };
    auto reply = st_->options.http->post(st_->options.uri, message, std::string(text), st_->headers(true), request);
    if (!reply) {
      if (given_up()) return std::unexpected(cancelled());
      if (reply.error().find<StreamableHttpError>()) return std::unexpected(std::move(reply).error());
      return std::unexpected(streamable_http_io_error(std::move(reply).error()));
    }
    net::StreamingResponse& r = *reply;

    if (r.status == 401) {
      auto challenge = r.header("www-authenticate");
      return std::unexpected(streamable_http_error(
          {StreamableHttpError::Kind::AuthorizationRequired, std::string(challenge.value_or("")), {}}));
    }
    if (r.status == 403) {
      if (auto challenge = r.header("www-authenticate");
          challenge && base::ascii_lower(*challenge).find("error=\"insufficient_scope\"") != std::string::npos)
        return std::unexpected(
            streamable_http_error({StreamableHttpError::Kind::InsufficientScope, std::string(*challenge), {}}));
    }
    if (awaited && method == "server/discover" && (r.status == 400 || r.status == 404 || r.status == 405)) {
      // A server of the classic protocol only: answered like a method it
      // does not serve, so that the classic handshake follows.
      auto why = refusal(r);
      if (why.find<jsonrpc::WriteCancelled>()) return std::unexpected(std::move(why));
      Json answer = {{"jsonrpc", "2.0"},
                     {"id", *awaited},
                     {"error", {{"code", jsonrpc::kMethodNotFound}, {"message", why.message()}}}};
      st_->push(base::to_compact(answer), request);
      return {};
    }
    if (!is_success(r.status)) return std::unexpected(refusal(r));
    // Waits for a cut already running, so that none lands after this check.
    tied.reset();
    if (given_up()) return std::unexpected(cancelled());

    if (initialize) {
      if (auto sid = r.header("mcp-session-id"); sid && !sid->empty()) {
        std::lock_guard lk(st_->mu);
        st_->session_id = std::string(*sid);
      }
    }
    if (awaited && (content_type_is(r, "text/event-stream") || content_type_is(r, "application/json")))
      st_->reading_reply(*awaited, request);
    if (content_type_is(r, "text/event-stream")) {
      spawn([st = st_, r = std::move(r), awaited = std::move(awaited), request]() mutable {
        st->read_event_reply(std::move(r), std::move(awaited), request);
      });
    } else if (content_type_is(r, "application/json")) {
      spawn([st = st_, r = std::move(r), awaited = std::move(awaited), request]() mutable {
        st->read_json_reply(std::move(r), std::move(awaited), request);
      });
    } else if (awaited) {
      auto type = r.header("content-type");
      return std::unexpected(streamable_http_error(
          {StreamableHttpError::Kind::UnexpectedResponse,
           {},
           fmt::format("HTTP {} with content type {:?}", r.status, std::string(type.value_or("")))}));
    }
    if (method == "notifications/initialized") open_stream();
    if (method == "notifications/cancelled") {
      const auto params = message.find("params");
      if (params != message.end() && params->is_object() && params->contains("requestId"))
        st_->give_up_reply(params->at("requestId"));
    }
    return {};
  }

  void close() override {
    std::optional<net::Headers> end_session;
    {
      std::lock_guard lk(st_->mu);
      if (st_->closed) return;
      st_->closed = true;
    }
    if (has_session()) end_session = st_->headers(false);
    st_->stop.cancel();
    st_->inbox.sender.close();
    if (end_session) {
      auto& pending = PendingDeletes::get();
      pending.begin();
      std::thread([http = st_->options.http, uri = st_->options.uri, headers = std::move(*end_session),
                   timeout = st_->options.delete_timeout, &pending]() mutable {
        if (auto r = http->remove(uri, std::move(headers), timeout); !r)
          base::log::debug("Could not end the MCP session", {{"target", kTarget}, {"error", r.error().message()}});
        pending.end();
      }).detach();
    }
  }

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  bool has_session() {
    std::lock_guard lk(st_->mu);
    return st_->session_id.has_value();
  }

  void open_stream() {
    {
      std::lock_guard lk(st_->mu);
      if (!st_->initialize_id || st_->stream_started) return;
      st_->stream_started = true;
    }
    spawn([st = st_] { st->run_stream(); });
  }

  template <class F>
  void spawn(F work) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::thread> finished;
    {
      std::lock_guard lk(threads_mu_);
      for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->done->load(std::memory_order_acquire)) {
          finished.push_back(std::move(it->thread));
          it = threads_.erase(it);
        } else {
          ++it;
        }
      }
      threads_.push_back({std::thread([work = std::move(work), done]() mutable {
                            work();
                            done->store(true, std::memory_order_release);
                          }),
                          done});
    }
    for (auto& t : finished) t.join();
  }

  std::shared_ptr<State> st_;
  std::mutex threads_mu_;
  std::vector<Running> threads_;
};

}  // namespace

std::unique_ptr<jsonrpc::Transport> transport(TransportOptions options) {
  return std::make_unique<Worker>(std::move(options));
}

}  // namespace nuvex::mcp::streamable_http
