#pragma once

// A loopback server standing in for a model provider's API. Each route (a
// method and a path prefix) answers from a queue of replies: the next call
// takes the next reply and the last one repeats, so a provider's retries see
// the same answer. A reply is a status, headers and body chunks sent after
// pauses; it may then hold the connection open or cut it mid-body. Every
// request is recorded with its path, query, headers and body.

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/cancellation.hpp"
#include "base/json.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/test_pki.hpp"

namespace nuvex::fakes {

struct FakeReply {
  // How the body ends once its chunks are sent.
  enum class End {
    Complete,
    // Keep the connection open until release() or the server stops.
    Hold,
    // Drop the connection without finishing the body.
    Cut,
  };
  struct Chunk {
    std::chrono::milliseconds pause{0};  // before the chunk is sent
    std::string bytes;
  };

  int status = 200;
  std::string content_type = "application/json";
  httplib::Headers headers;
  std::vector<Chunk> chunks;
  End end = End::Complete;

  static FakeReply json(int status, const base::Json& body) { return text(status, body.dump(), "application/json"); }
  static FakeReply text(int status, std::string body, std::string content_type = "text/plain") {
    FakeReply reply;
    reply.status = status;
    reply.content_type = std::move(content_type);
    if (!body.empty()) reply.chunks.push_back({{}, std::move(body)});
    return reply;
  }
  // An event stream sent whole.
  static FakeReply sse(std::string body) { return text(200, std::move(body), "text/event-stream"); }
  // An event stream sent one piece at a time.
  static FakeReply sse_chunks(const std::vector<std::string>& pieces, std::chrono::milliseconds pause = {}) {
    FakeReply reply;
    reply.content_type = "text/event-stream";
    for (const auto& piece : pieces) reply.chunks.push_back({pause, piece});
    return reply;
  }

  FakeReply& header(std::string name, std::string value) {
    headers.emplace(std::move(name), std::move(value));
    return *this;
  }
  FakeReply& then(std::string bytes, std::chrono::milliseconds pause = {}) {
    chunks.push_back({pause, std::move(bytes)});
    return *this;
  }
  FakeReply& hold() {
    end = End::Hold;
    return *this;
  }
  FakeReply& cut() {
    end = End::Cut;
    return *this;
  }

  std::string body() const {
    std::string all;
    for (const auto& c : chunks) all += c.bytes;
    return all;
  }
};

class FakeProviderServer {
 public:
  FakeProviderServer() : server_(handler()) {}
  // Over TLS with the server certificate of `pki`.
  explicit FakeProviderServer(const TestPki& pki) : server_(handler(), pki) {}

  // Replaces the route's queue. An empty `method` matches every method; of
  // the routes that match a request, the longest prefix answers. A request
  // no route matches gets 404.
  void route(std::string method, std::string path_prefix, std::vector<FakeReply> replies) {
    std::lock_guard lk(mu_);
    for (auto& r : routes_)
      if (r.method == method && r.prefix == path_prefix) {
        r.replies = std::move(replies);
        r.served = 0;
        return;
      }
    routes_.push_back({std::move(method), std::move(path_prefix), std::move(replies), 0, {}});
  }
  // Runs on the server's thread before each answer on the route, with the
  // route's 1-based call number.
  void on_call(std::string_view method, std::string_view path_prefix, std::function<void(int)> hook) {
    std::lock_guard lk(mu_);
    for (auto& r : routes_)
      if (r.method == method && r.prefix == path_prefix) r.hook = std::move(hook);
  }

  std::vector<SeenRequest> seen() { return server_.seen(); }
  // The requests whose method is `method` (any when empty) and whose path
  // starts with `path_prefix`, in order.
  std::vector<SeenRequest> seen(std::string_view method, std::string_view path_prefix) {
    auto all = server_.seen();
    std::erase_if(all, [&](const SeenRequest& r) { return !matches(method, path_prefix, r.method, r.path); });
    return all;
  }
  std::size_t count(std::string_view method, std::string_view path_prefix) { return seen(method, path_prefix).size(); }

  // Cancelled once a held reply has sent its chunks.
  const base::CancellationToken& holding() const { return holding_; }
  // Lets every held reply finish.
  void release() const { release_.cancel(); }

  std::string origin() const { return server_.origin(); }
  std::string url(std::string_view path) const { return server_.url(path); }

 private:
  struct Route {
    std::string method;
    std::string prefix;
    std::vector<FakeReply> replies;
    std::size_t served = 0;
    std::function<void(int)> hook;
  };

  static bool matches(std::string_view method, std::string_view prefix, std::string_view req_method,
                      std::string_view path) {
    return (method.empty() || method == req_method) && path.starts_with(prefix);
  }

  RecordingServer::Handler handler() {
    return [this](const httplib::Request& req, httplib::Response& res, const base::CancellationToken& stopping) {
      auto picked = pick(req.method, req.path);
      if (!picked) {
        res.status = 404;
        res.set_content(R"({"error":{"message":"no route"}})", "application/json");
        return;
      }
      auto [number, reply, hook] = std::move(*picked);
      if (hook) hook(number);
      send(std::move(reply), res, stopping);
    };
  }

  std::optional<std::tuple<int, FakeReply, std::function<void(int)>>> pick(const std::string& method,
                                                                           const std::string& path) {
    std::lock_guard lk(mu_);
    Route* best = nullptr;
    for (auto& r : routes_)
      if (matches(r.method, r.prefix, method, path) && (!best || r.prefix.size() > best->prefix.size())) best = &r;
    if (!best) return std::nullopt;
    const std::size_t n = best->served++;
    FakeReply reply = best->replies.empty() ? FakeReply::json(500, {{"error", {{"message", "no script"}}}})
                                            : best->replies[std::min(n, best->replies.size() - 1)];
    return std::tuple{static_cast<int>(n + 1), std::move(reply), best->hook};
  }

  void send(FakeReply reply, httplib::Response& res, const base::CancellationToken& stopping) {
    res.status = reply.status;
    for (auto& [name, value] : reply.headers) res.set_header(name, value);
    const bool plain = reply.end == FakeReply::End::Complete &&
                       std::ranges::all_of(reply.chunks, [](const auto& c) { return c.pause.count() == 0; });
    if (plain) {
      res.set_content(reply.body(), reply.content_type);
      return;
    }
    auto shared = std::make_shared<FakeReply>(std::move(reply));
    res.set_chunked_content_provider(
        shared->content_type, [this, shared, stopping](std::size_t, httplib::DataSink& sink) {
          for (const auto& chunk : shared->chunks) {
            if (chunk.pause.count() > 0 && !base::sleep_for(chunk.pause, stopping)) return false;
            if (!chunk.bytes.empty() && !sink.write(chunk.bytes.data(), chunk.bytes.size())) return false;
          }
          switch (shared->end) {
            case FakeReply::End::Cut: return false;
            case FakeReply::End::Hold:
              holding_.cancel();
              wait_either(release_, stopping);
              break;
            case FakeReply::End::Complete: break;
          }
          sink.done();
          return true;
        });
  }

  std::mutex mu_;
  std::vector<Route> routes_;
  base::CancellationToken holding_;
  base::CancellationToken release_;
  RecordingServer server_;
};

}  // namespace nuvex::fakes
