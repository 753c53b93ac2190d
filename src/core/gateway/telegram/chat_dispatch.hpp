#pragma once

// Hands the chat messages of a receive loop to the message sink on a bounded
// number of workers, one chat's messages in the order they came. A message
// waits while an earlier one of its chat is handled, or while every worker is
// busy; the loop itself waits while too many wait, so a burst of updates
// holds neither a thread nor unbounded memory per message.
//
// A handler may say from inside its call that the message has its place in
// its user's order (gateway::message_placed, for a relayed turn that runs for
// minutes): the chat's next message may then go, and the worker no longer
// counts against the bound while it finishes that call. Without this an
// approval asked for by the turn could never arrive.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/cancellation.hpp"

namespace nuvex::gateway::telegram {

inline constexpr std::size_t kMessageWorkers = 8;
inline constexpr std::size_t kMaxWaitingMessages = 1000;

class ChatDispatch : public std::enable_shared_from_this<ChatDispatch> {
 public:
  using Job = std::move_only_function<void()>;

  static std::shared_ptr<ChatDispatch> make(std::size_t max_workers = kMessageWorkers,
                                            std::size_t max_waiting = kMaxWaitingMessages);

  // Queues `job` behind the earlier jobs of `chat`, first waiting while
  // `max_waiting` jobs wait. False when `cancel` fired first (nothing
  // queued).
  bool post(std::int64_t chat, Job job, const base::CancellationToken& cancel);

  ChatDispatch(std::size_t max_workers, std::size_t max_waiting) : max_workers_(max_workers), max_waiting_(max_waiting) {}

 private:
  struct Chat {
    std::deque<Job> jobs;
  };

  void work();
  // The chat's job ended or was placed: its next one is ready, or the chat goes.
  void release_locked(std::int64_t chat);
  // How many workers to start for the ready chats; counted as running.
  std::size_t claim_workers_locked();
  void start_workers(std::size_t n);

  const std::size_t max_workers_;
  const std::size_t max_waiting_;
  std::mutex mu_;
  std::condition_variable space_;
  // A chat is here while it has a job waiting or being handled.
  std::unordered_map<std::int64_t, Chat> chats_;
  std::deque<std::int64_t> ready_;  // chats whose next job may start
  std::size_t workers_ = 0;
  std::size_t waiting_ = 0;
};

}  // namespace nuvex::gateway::telegram
