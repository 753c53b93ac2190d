#include "core/gateway/telegram/chat_dispatch.hpp"

#include <algorithm>
#include <utility>

#include "base/task_pool.hpp"
#include "core/gateway/gateway.hpp"

namespace nuvex::gateway::telegram {

std::shared_ptr<ChatDispatch> ChatDispatch::make(std::size_t max_workers, std::size_t max_waiting) {
  return std::make_shared<ChatDispatch>(std::max<std::size_t>(1, max_workers), std::max<std::size_t>(1, max_waiting));
}

bool ChatDispatch::post(std::int64_t chat, Job job, const base::CancellationToken& cancel) {
  std::size_t start = 0;
  {
    auto wake = cancel.on_cancel([this] {
      std::lock_guard lk(mu_);
      space_.notify_all();
    });
    std::unique_lock lk(mu_);
    space_.wait(lk, [&] { return waiting_ < max_waiting_ || cancel.is_cancelled(); });
    if (cancel.is_cancelled()) return false;
    auto [it, fresh] = chats_.try_emplace(chat);
    it->second.jobs.push_back(std::move(job));
    ++waiting_;
    if (fresh) ready_.push_back(chat);
    start = claim_workers_locked();
  }
  start_workers(start);
  return true;
}

void ChatDispatch::release_locked(std::int64_t chat) {
  auto it = chats_.find(chat);
  if (it == chats_.end()) return;
  if (it->second.jobs.empty()) chats_.erase(it);
  else ready_.push_back(chat);
}

std::size_t ChatDispatch::claim_workers_locked() {
  std::size_t n = 0;
  while (workers_ < max_workers_ && n < ready_.size()) {
    ++workers_;
    ++n;
  }
  return n;
}

void ChatDispatch::start_workers(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) base::spawn([self = shared_from_this()] { self->work(); }).detach();
}

void ChatDispatch::work() {
  std::unique_lock lk(mu_);
  while (!ready_.empty()) {
    const std::int64_t chat = ready_.front();
    ready_.pop_front();
    Job job = std::move(chats_[chat].jobs.front());
    chats_[chat].jobs.pop_front();
    --waiting_;
    space_.notify_one();
    lk.unlock();

    bool placed = false;
    {
      // From the placing on, this call is no worker any more: another takes
      // its place for whatever is ready, this chat's next job included.
      PlacedListener listener([&] {
        std::size_t start = 0;
        {
          std::lock_guard relk(mu_);
          placed = true;
          release_locked(chat);
          --workers_;
          start = claim_workers_locked();
        }
        start_workers(start);
      });
      job();
      job = nullptr;
    }
    lk.lock();
    if (placed) return;
    release_locked(chat);
  }
  --workers_;
}

}  // namespace nuvex::gateway::telegram
