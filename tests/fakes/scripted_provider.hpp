#pragma once

// A provider that plays back scripted replies and records how it was called:
// each `stream` call takes the next scripted reply (the last one answers every
// call after it), so a test can make the first calls fail and a later one
// succeed. Without a script, `stream` fails with NotImplemented.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/watch.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/session_context/session_context.hpp"

namespace nuvex::fakes {

using provider_types::CancellationToken;
using provider_types::Message;
using provider_types::MessageStream;
using provider_types::MessageStreamItem;
using provider_types::ModelConfig;
using provider_types::Provider;
using provider_types::ProviderError;

class ScriptedProvider : public Provider {
 public:
  // The items of one provider stream, or the error that refuses to start it.
  using Reply = std::expected<std::vector<MessageStreamItem>, ProviderError>;

  // What one `stream` call was given, with the task-local session id it ran under.
  struct StreamCall {
    ModelConfig model_config;
    std::string system;
    std::vector<Message> messages;
    std::vector<mcp::Tool> tools;
    std::optional<std::string> session_id;
  };

  explicit ScriptedProvider(std::string name = "scripted") : name_(std::move(name)) {}

  std::string get_name() const override { return name_; }

  provider_types::ProviderResult<MessageStream> stream(const ModelConfig& model_config, std::string_view system,
                                                       const std::vector<Message>& messages,
                                                       const std::vector<mcp::Tool>& tools,
                                                       const CancellationToken&) const override {
    std::lock_guard lock(mutex_);
    if (record_calls)
      calls_.push_back({model_config, std::string(system), messages, tools, session_context::current_session_id()});
    if (replies.empty()) return std::unexpected(ProviderError::not_implemented("stream"));
    Reply reply = replies.front();
    if (replies.size() > 1) replies.pop_front();
    if (!reply) return std::unexpected(std::move(reply).error());
    return MessageStream::from_vector(std::move(*reply));
  }

  provider_types::retry::RetryConfig retry_config() const override { return policy; }

  provider_types::ProviderResult<void> refresh_credentials(const CancellationToken& token) const override {
    ++refreshes;
    if (refresh_result) return *refresh_result;
    return Provider::refresh_credentials(token);
  }

  bool manages_own_context() const override { return own_context; }
  bool may_break_replies_mid_text(const ModelConfig&) const override { return replies_break_mid_text; }

  provider_types::ProviderResult<std::vector<std::string>> fetch_recommended_models(
      bool include_without_tool_support, const CancellationToken&) const override {
    {
      std::lock_guard lock(mutex_);
      recommended_flags_.push_back(include_without_tool_support);
    }
    // Outside the lock, so a slow listing does not hold up other calls.
    if (listing_delay.count() > 0) std::this_thread::sleep_for(listing_delay);
    if (listing_throws) throw std::runtime_error("scripted listing failure");
    std::lock_guard lock(mutex_);
    return recommended;
  }

  provider_types::ProviderResult<void> update_mode(std::string_view session_id, conversation::NuvexMode mode,
                                                   const CancellationToken&) const override {
    std::lock_guard lock(mutex_);
    if (refuse_mode) return std::unexpected(*refuse_mode);
    mode_updates_.emplace_back(std::string(session_id), mode);
    return {};
  }

  provider_types::ProviderResult<bool> set_thinking_effort(std::string_view, std::string_view effort,
                                                           const CancellationToken&) const override {
    std::lock_guard lock(mutex_);
    efforts_.emplace_back(effort);
    return applies_thinking_effort;
  }

  // Once `publish_effort_support` was called: the latest published value,
  // and a subscription that follows it.
  provider_types::ThinkingEffortSupport thinking_effort_support() const override {
    std::lock_guard lock(mutex_);
    if (!effort_support_) return Provider::thinking_effort_support();
    return effort_support_->borrow();
  }
  std::optional<base::WatchReceiver<provider_types::ThinkingEffortSupport>> subscribe_thinking_effort_support()
      const override {
    std::lock_guard lock(mutex_);
    if (!effort_support_) return std::nullopt;
    return effort_support_->subscribe();
  }
  // The first call starts offering the subscription with `support` as its
  // current value; later calls publish a change to every subscriber.
  void publish_effort_support(provider_types::ThinkingEffortSupport support) {
    std::lock_guard lock(mutex_);
    if (!effort_support_) {
      effort_support_.emplace(base::watch(std::move(support)).sender);
    } else {
      effort_support_->send(std::move(support));
    }
  }

  // Every accepted `update_mode`, in order.
  std::vector<std::pair<std::string, conversation::NuvexMode>> mode_updates() const {
    std::lock_guard lock(mutex_);
    return mode_updates_;
  }
  std::vector<std::string> efforts() const {
    std::lock_guard lock(mutex_);
    return efforts_;
  }

  std::vector<StreamCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The flag of every `fetch_recommended_models` call, in order.
  std::vector<bool> recommended_flags() const {
    std::lock_guard lock(mutex_);
    return recommended_flags_;
  }

  // Waits of a millisecond at most, so retries cost no test time.
  static provider_types::retry::RetryConfig fast_policy(std::uint64_t max_retries) {
    provider_types::retry::RetryConfig c;
    c.max_retries = max_retries;
    c.initial_retry_interval_ms = 1;
    c.max_retry_interval_ms = 1;
    return c;
  }

  provider_types::retry::RetryConfig policy = fast_policy(3);
  // Off: `calls` stays empty, so long runs do not keep a copy of every
  // conversation they sent.
  bool record_calls = true;
  // Unset: the default refresh, which always fails.
  std::optional<std::expected<void, ProviderError>> refresh_result;
  mutable std::atomic<int> refreshes{0};
  bool own_context = false;
  bool replies_break_mid_text = false;
  mutable std::deque<Reply> replies;
  std::expected<std::vector<std::string>, ProviderError> recommended = std::vector<std::string>{};
  // How `fetch_recommended_models` answers besides `recommended`: after a
  // pause, or by throwing instead of returning.
  std::chrono::milliseconds listing_delay{0};
  bool listing_throws = false;
  // Set: `update_mode` refuses with it.
  std::optional<ProviderError> refuse_mode;
  bool applies_thinking_effort = false;

 private:
  std::string name_;
  mutable std::mutex mutex_;
  mutable std::vector<StreamCall> calls_;
  mutable std::vector<bool> recommended_flags_;
  mutable std::vector<std::pair<std::string, conversation::NuvexMode>> mode_updates_;
  mutable std::vector<std::string> efforts_;
  std::optional<base::WatchSender<provider_types::ThinkingEffortSupport>> effort_support_;
};

}  // namespace nuvex::fakes
