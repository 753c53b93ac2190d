#pragma once

// The desktop host's local broker as `nuvex gateway vodever-telegram` sees
// it: one endpoint at "/" on loopback taking JSON posts with a bearer token.
// "pull" hands out the queued outbox items (each once), "ack" and "receive"
// are recorded. A request without the right token gets 401 and is recorded
// as refused, so a test can tell that the token was sent.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "fakes/loopback_server.hpp"

namespace nuvex::fakes {

class FakeDesktopBroker {
 public:
  explicit FakeDesktopBroker(std::string token) : token_(std::move(token)) {
    server_ = std::make_unique<LoopbackServer>([this](httplib::Server& s, const base::CancellationToken&) {
      s.Post("/", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    });
  }

  // "http://127.0.0.1:<port>/".
  std::string url() const { return server_->url("/"); }
  const std::string& token() const { return token_; }

  // Queues an item for the next pull.
  void offer(base::Json item) {
    std::lock_guard lock(mutex_);
    outbox_.push_back(std::move(item));
  }
  // The next pulls answer with this status instead of the outbox.
  void fail_pulls_with(int status) {
    std::lock_guard lock(mutex_);
    pull_status_ = status;
  }

  // Bodies of the recorded requests of one op, in order.
  std::vector<base::Json> seen(const std::string& op) const {
    std::lock_guard lock(mutex_);
    std::vector<base::Json> out;
    for (const auto& body : bodies_)
      if (body.value("op", "") == op) out.push_back(body);
    return out;
  }
  std::size_t pulls() const { return seen("pull").size(); }
  std::size_t refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
  }

  // Waits until `count` requests of `op` were recorded.
  bool wait_for(const std::string& op, std::size_t count,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      std::size_t n = 0;
      for (const auto& body : bodies_) n += body.value("op", "") == op ? 1 : 0;
      return n >= count;
    });
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    if (req.get_header_value("Authorization") != "Bearer " + token_) {
      ++refused_;
      changed_.notify_all();
      res.status = 401;
      return;
    }
    base::Json body = base::Json::parse(req.body, nullptr, false);
    if (!body.is_object()) body = base::Json::object();
    bodies_.push_back(body);
    changed_.notify_all();
    const std::string op = body.value("op", "");
    if (op == "pull") {
      if (pull_status_ != 200) {
        res.status = pull_status_;
        return;
      }
      base::Json items = base::Json::array();
      while (!outbox_.empty()) {
        items.push_back(std::move(outbox_.front()));
        outbox_.pop_front();
      }
      res.set_content(items.dump(), "application/json");
      return;
    }
    res.set_content(R"({"ok":true})", "application/json");
  }

  std::string token_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<base::Json> outbox_;
  std::vector<base::Json> bodies_;
  std::size_t refused_ = 0;
  int pull_status_ = 200;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace nuvex::fakes
