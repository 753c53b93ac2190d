#pragma once

// What the Telegram gateway's tests share: a settings root whose API base is
// a FakeTelegram, a temporary directory of the test's own for voice files,
// and a message sink that records what the loop hands it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/gateway/gateway.hpp"
#include "core/gateway/telegram/telegram_gateway.hpp"
#include "fakes/fake_telegram.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::gateway::telegram::test {

inline GatewayConfig telegram_config(const std::string& token, base::Json extra = base::Json::object()) {
  base::Json platform{{"bot_token", token}};
  for (auto& [k, v] : extra.items()) platform[k] = v;
  return GatewayConfig{"telegram", std::move(platform), 0};
}

class RecordingSink : public MessageSink {
 public:
  explicit RecordingSink(GatewayConfig config) : config_(std::move(config)) {}

  const GatewayConfig& config() const override { return config_; }
  base::Result<void> handle_message(IncomingMessage message) override {
    std::lock_guard lock(mutex_);
    ++attempts_;
    if (fail_ && fail_(message, attempts_)) {
      changed_.notify_all();
      return base::fail("handler failed");
    }
    messages_.push_back(std::move(message));
    changed_.notify_all();
    return {};
  }

  // A call for which `predicate` (the message, the number of calls so far)
  // holds fails and is not recorded.
  void fail_when(std::function<bool(const IncomingMessage&, int)> predicate) {
    std::lock_guard lock(mutex_);
    fail_ = std::move(predicate);
  }
  std::vector<IncomingMessage> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  int attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
  }

 private:
  GatewayConfig config_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<IncomingMessage> messages_;
  int attempts_ = 0;
  std::function<bool(const IncomingMessage&, int)> fail_;
};

class TelegramTest : public fakes::SettingsRootTest {
 protected:
  TelegramTest()
      : base_url_("TELEGRAM_API_BASE_URL", telegram_.base_url().c_str()), tmpdir_("TMPDIR", voice_dir_.path().c_str()) {}

  std::shared_ptr<TelegramGateway> make_gateway(base::Json extra = base::Json::object()) {
    auto made = TelegramGateway::create(telegram_config(telegram_.token(), std::move(extra)));
    if (!made) throw std::runtime_error(made.error().full_message());
    return *made;
  }

  fakes::FakeTelegram telegram_;
  fakes::TempDir voice_dir_{"nuvex-voice"};
  testing::ScopedEnv base_url_;
  testing::ScopedEnv tmpdir_;
};

// The full text of a failed result, or "" for success.
template <class T>
std::string error_of(const base::Result<T>& r) {
  return r ? std::string() : r.error().full_message();
}

}  // namespace nuvex::gateway::telegram::test
