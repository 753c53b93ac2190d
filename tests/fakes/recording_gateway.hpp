#pragma once

// A gateway that delivers nothing: it records what the handler sends (texts
// and typing indicators, in order) and can be told to fail a send, for the
// tests of the handler and the manager that need no chat platform.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/gateway/gateway.hpp"

namespace nuvex::fakes {

class RecordingGateway : public gateway::Gateway {
 public:
  struct Sent {
    gateway::PlatformUser user;
    bool typing = false;
    std::string text;  // empty for a typing indicator
  };

  std::string gateway_type() const override { return type_; }

  // Waits for the token, as a loop with nothing to poll would.
  base::Result<void> start(std::shared_ptr<gateway::MessageSink>, base::CancellationToken cancel) override {
    cancel.wait();
    return {};
  }

  base::Result<void> send_message(const gateway::PlatformUser& user, const gateway::OutgoingMessage& message) override {
    std::lock_guard lock(mutex_);
    Sent sent{user, std::holds_alternative<gateway::OutgoingTyping>(message), {}};
    if (auto* text = std::get_if<gateway::OutgoingText>(&message)) sent.text = text->text;
    if (fail_send_ && fail_send_(sent)) return base::fail("send failed");
    sent_.push_back(std::move(sent));
    changed_.notify_all();
    return {};
  }

  base::Result<void> validate_config() override {
    if (!validation_error_.empty()) return base::fail(validation_error_);
    return {};
  }
  std::map<std::string, std::string> info() const override { return {}; }

  // Everything sent so far, in order.
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Only the texts, in order.
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& s : sent_)
      if (!s.typing) out.push_back(s.text);
    return out;
  }
  // Waits (up to `timeout`) until `count` texts were sent; returns whether they were.
  bool wait_for_texts(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      std::size_t n = 0;
      for (const auto& s : sent_) n += s.typing ? 0 : 1;
      return n >= count;
    });
  }

  void set_type(std::string type) { type_ = std::move(type); }
  // A send for which `predicate` holds fails and is not recorded.
  void fail_sends_when(std::function<bool(const Sent&)> predicate) {
    std::lock_guard lock(mutex_);
    fail_send_ = std::move(predicate);
  }
  void fail_validation(std::string error) { validation_error_ = std::move(error); }

 private:
  std::string type_ = "telegram";
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Sent> sent_;
  std::function<bool(const Sent&)> fail_send_;
  std::string validation_error_;
};

}  // namespace nuvex::fakes
