#pragma once

// An in-process ACP client for agent tests: the real `ClientSideConnection`
// over memory pipes, recording every notification and request of the agent
// in arrival order and answering the agent's requests from a script.
//
//   fakes::FakeAcpClient client(handler);  // serves `handler` as the agent
//   client.script().answer("session/request_permission", Json{...});
//   auto r = client->prompt(request);
//   ASSERT_TRUE(client.script().wait_for_notifications(3));

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "acp_sdk/agent_side.hpp"
#include "acp_sdk/client_side.hpp"
#include "acp_sdk/errors.hpp"
#include "acp_sdk/types/methods.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "fakes/memory_transport.hpp"
#include "jsonrpc/peer.hpp"
#include "jsonrpc/transport.hpp"

namespace nuvex::fakes {

// One message of the agent as it arrived.
struct AcpMessage {
  std::string method;
  base::Json params;  // null when absent
};

// The client's behaviour: records, and answers from per-method queues.
class ScriptedAcpClient final : public acp_sdk::Client {
 public:
  using Outcome = base::Expected<base::Json, jsonrpc::ErrorObject>;
  // Works out an answer from the request's params; runs on a connection
  // task, so it may block (on a latch of the test, say).
  using Answerer = std::function<Outcome(const base::Json& params)>;

  // Queues the answer to the next request of `method` that has none yet.
  // A request with nothing queued is answered -32601 "Method not found".
  void answer(std::string method, Outcome outcome) {
    answer_with(std::move(method), [outcome = std::move(outcome)](const base::Json&) { return outcome; });
  }
  void answer_with(std::string method, Answerer answerer) {
    std::lock_guard lk(mu_);
    script_[std::move(method)].push_back(std::move(answerer));
  }
  // Answers every request of `method` that finds no queued answer.
  void serve(std::string method, Answerer answerer) {
    std::lock_guard lk(mu_);
    served_[std::move(method)] = std::move(answerer);
  }
  // Requests and notifications together, in arrival order.
  std::vector<AcpMessage> messages() const {
    std::lock_guard lk(mu_);
    return messages_;
  }

  std::vector<AcpMessage> notifications() const {
    std::lock_guard lk(mu_);
    return notifications_;
  }
  // Every "session/update" so far, read as records (one that does not read
  // fails the test).
  std::vector<acp_sdk::SessionNotification> session_updates() const {
    std::vector<acp_sdk::SessionNotification> out;
    for (const auto& n : notifications()) {
      if (n.method != acp_sdk::client_method::kSessionUpdate) continue;
      auto read = base::read_json_value<acp_sdk::SessionNotification>(n.params);
      EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().full_message()) << ": " << base::to_compact(n.params);
      if (read) out.push_back(std::move(*read));
    }
    return out;
  }
  std::vector<AcpMessage> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

  // Whether at least `count` notifications (requests) arrived in time.
  bool wait_for_notifications(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lk(mu_);
    return changed_.wait_for(lk, timeout, [&] { return notifications_.size() >= count; });
  }
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lk(mu_);
    return changed_.wait_for(lk, timeout, [&] { return requests_.size() >= count; });
  }
  // Whether a notification that `matches` arrived in time.
  template <class Matches>
  bool wait_for_notification(Matches matches, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lk(mu_);
    return changed_.wait_for(lk, timeout, [&] { return std::ranges::any_of(notifications_, matches); });
  }

  Outcome handle_request(std::string_view method, const base::Json& params, const base::CancellationToken&) override {
    Answerer answerer;
    {
      std::lock_guard lk(mu_);
      requests_.push_back({std::string(method), params});
      messages_.push_back({std::string(method), params});
      auto it = script_.find(method);
      if (it != script_.end() && !it->second.empty()) {
        answerer = std::move(it->second.front());
        it->second.pop_front();
      } else if (auto served = served_.find(method); served != served_.end()) {
        answerer = served->second;
      }
    }
    changed_.notify_all();
    if (!answerer) return std::unexpected(acp_sdk::method_not_found());
    return answerer(params);
  }

  void handle_notification(std::string_view method, const base::Json& params) override {
    {
      std::lock_guard lk(mu_);
      notifications_.push_back({std::string(method), params});
      messages_.push_back({std::string(method), params});
    }
    changed_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::deque<Answerer>, std::less<>> script_;
  std::map<std::string, Answerer, std::less<>> served_;
  std::vector<AcpMessage> messages_;
  std::vector<AcpMessage> notifications_;
  std::vector<AcpMessage> requests_;
};

// An agent end that does nothing but hand its client connection to the test
// on the client's first message, so code that talks to a client can be
// driven directly: serve it with `FakeAcpClient`, send any notification from
// the client, then take `connection().get()`.
class ClientConnectionCatcher final : public acp_sdk::MessageHandler {
 public:
  base::Expected<void, jsonrpc::ErrorObject> handle_dispatch_from(
      jsonrpc::IncomingMessage&, const acp_sdk::ClientConnection& connection) override {
    std::call_once(once_, [&] { caught_.set_value(connection); });
    return {};
  }
  std::future<acp_sdk::ClientConnection> connection() { return caught_.get_future(); }

 private:
  std::once_flag once_;
  std::promise<acp_sdk::ClientConnection> caught_;
};

// The client's end of a connection, noting every request and notification
// of the agent in the order its reader takes them off the wire. The
// script's own record notes a request when its answer starts, on a task of
// its own, which a notification read just after it may beat.
class WireRecorder final : public jsonrpc::Transport {
 public:
  using Log = std::pair<std::mutex, std::vector<AcpMessage>>;
  WireRecorder(std::unique_ptr<jsonrpc::Transport> inner, std::shared_ptr<Log> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}

  base::Result<std::optional<jsonrpc::Received>> receive() override {
    auto received = inner_->receive();
    if (received && *received)
      if (const auto* text = std::get_if<std::string>(&**received)) note(*text);
    return received;
  }
  base::Result<void> send(std::string_view message, const base::CancellationToken& token) override {
    return inner_->send(message, token);
  }
  void close() override { inner_->close(); }

 private:
  void note(const std::string& text) {
    auto parsed = base::parse_json(text);
    if (!parsed || !parsed->is_object() || !parsed->contains("method") || !(*parsed)["method"].is_string()) return;
    std::lock_guard lk(log_->first);
    log_->second.push_back({(*parsed)["method"].get<std::string>(), parsed->value("params", base::Json())});
  }

  std::unique_ptr<jsonrpc::Transport> inner_;
  std::shared_ptr<Log> log_;
};

// A scripted client connected to an agent served on a thread of its own.
class FakeAcpClient {
 public:
  // How the agent end is served: blocks until its input ends.
  using Serve = std::function<base::Result<void>(std::unique_ptr<jsonrpc::Transport>)>;

  explicit FakeAcpClient(std::shared_ptr<acp_sdk::MessageHandler> handler)
      : FakeAcpClient([handler = std::move(handler)](std::unique_ptr<jsonrpc::Transport> t) {
          return acp_sdk::serve_agent_side("test", std::move(t), handler);
        }) {}
  explicit FakeAcpClient(Serve serve) : script_(std::make_shared<ScriptedAcpClient>()) {
    auto [agent_end, client_end] = connected_transports();
    server_ = std::thread(
        [this, serve = std::move(serve), t = std::move(agent_end)]() mutable { served_ = serve(std::move(t)); });
    connection_.emplace(std::make_unique<WireRecorder>(std::move(client_end), wire_), script_);
  }
  ~FakeAcpClient() { (void)finish(); }
  FakeAcpClient(const FakeAcpClient&) = delete;
  FakeAcpClient& operator=(const FakeAcpClient&) = delete;

  acp_sdk::ClientSideConnection* operator->() { return &*connection_; }
  acp_sdk::ClientSideConnection& connection() { return *connection_; }
  ScriptedAcpClient& script() { return *script_; }
  // The agent's requests and notifications in the order they came off the
  // wire.
  std::vector<AcpMessage> wire() const {
    std::lock_guard lk(wire_->first);
    return wire_->second;
  }

  // Ends the agent's input and waits for its serving to return; its result.
  base::Result<void> finish() {
    if (server_.joinable()) {
      connection_->close();
      server_.join();
    }
    return served_;
  }

 private:
  std::shared_ptr<ScriptedAcpClient> script_;
  std::shared_ptr<WireRecorder::Log> wire_ = std::make_shared<WireRecorder::Log>();
  std::optional<acp_sdk::ClientSideConnection> connection_;
  std::thread server_;
  base::Result<void> served_ = std::unexpected(base::Error("the agent was not served"));
};

}  // namespace nuvex::fakes
