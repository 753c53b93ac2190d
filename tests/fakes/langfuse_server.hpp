#pragma once

// A loopback stand-in for the LLM-tracing ingestion endpoint: records every
// request and answers `POST /api/public/ingestion` with basic authentication
// checked (401 otherwise). By default every item of the batch succeeds (207);
// a test may script all-errors, the first item failing, 401 or 500, for every
// request or for the next one only. The 401 body echoes the Authorization
// header, as careless servers do, so tests can see that it never reaches a
// log line.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "fakes/recording_server.hpp"

namespace nuvex::fakes {

class LangfuseServer {
 public:
  enum class Reply { AllSucceed, AllFail, FirstFails, Unauthorized, ServerError, BothEmpty };

  LangfuseServer(std::string public_key, std::string secret_key)
      : authorization_("Basic " + base::base64_encode(public_key + ":" + secret_key)),
        server_([this](const httplib::Request& req, httplib::Response& res, const base::CancellationToken&) {
          answer(req, res);
        }) {}
  // A request still held must not keep the server from stopping.
  ~LangfuseServer() { release(); }
  LangfuseServer(const LangfuseServer&) = delete;
  LangfuseServer& operator=(const LangfuseServer&) = delete;

  // The value for LANGFUSE_URL.
  std::string base_url() const { return server_.origin() + "/"; }
  void reply_with(Reply reply) { reply_ = reply; }
  // The next ingestion request only gets `reply`; the standing one follows.
  void reply_next(Reply reply) {
    std::lock_guard lock(gate_mu_);
    next_ = reply;
  }
  // Waits, up to `patience`, for `count` ingestion requests in all.
  bool wait_for_batches(std::size_t count, std::chrono::seconds patience = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (batches().size() < count) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // The next ingestion request waits, once it has arrived, until `release`.
  void hold_next() {
    std::lock_guard lock(gate_mu_);
    hold_ = true;
  }
  void wait_until_held() {
    std::unique_lock lock(gate_mu_);
    gate_cv_.wait(lock, [this] { return held_; });
  }
  void release() {
    std::lock_guard lock(gate_mu_);
    hold_ = false;
    gate_cv_.notify_all();
  }

  std::vector<SeenRequest> seen() { return server_.seen(); }
  // The ingestion requests' bodies, in arrival order.
  std::vector<base::Json> batches() {
    std::vector<base::Json> out;
    for (const auto& request : server_.seen())
      if (request.method == "POST" && request.path == "/api/public/ingestion") out.push_back(request.json);
    return out;
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    const auto auth = req.get_header_value("Authorization");
    if (req.method != "POST" || req.path != "/api/public/ingestion") {
      res.status = 404;
      return;
    }
    Reply reply;
    {
      std::unique_lock lock(gate_mu_);
      if (hold_) {
        held_ = true;
        gate_cv_.notify_all();
        gate_cv_.wait(lock, [this] { return !hold_; });
        held_ = false;
      }
      reply = next_ ? *std::exchange(next_, std::nullopt) : reply_.load();
    }
    if (auth != authorization_ || reply == Reply::Unauthorized) {
      res.status = 401;
      res.set_content(R"({"message":"Invalid credentials: )" + auth + R"("})", "application/json");
      return;
    }
    if (reply == Reply::ServerError) {
      res.status = 500;
      res.set_content("internal error", "text/plain");
      return;
    }
    const auto body = base::Json::parse(req.body, nullptr, false);
    base::Json successes = base::Json::array(), errors = base::Json::array();
    if (reply != Reply::BothEmpty && body.is_object() && body.contains("batch") && body["batch"].is_array()) {
      bool first = true;
      for (const auto& item : body["batch"]) {
        const std::string id = item.value("id", "");
        const bool fails = reply == Reply::AllFail || (first && reply == Reply::FirstFails);
        if (fails) {
          errors.push_back({{"id", id}, {"status", 400}, {"message", "Invalid request data"}, {"error", "bad"}});
        } else {
          successes.push_back({{"id", id}, {"status", 201}});
        }
        first = false;
      }
    }
    res.status = 207;
    res.set_content(base::to_compact(base::Json{{"successes", successes}, {"errors", errors}}), "application/json");
  }

  std::string authorization_;
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool hold_ = false;
  bool held_ = false;
  std::optional<Reply> next_;  // under gate_mu_
  std::atomic<Reply> reply_{Reply::AllSucceed};
  RecordingServer server_;
};

}  // namespace nuvex::fakes
