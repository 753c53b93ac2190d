#include "base/task_pool.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

namespace nuvex::base {

namespace {

using namespace std::chrono_literals;

class TaskPool {
 public:
  static TaskPool& instance() {
    // Never destroyed: detached workers may still be finishing tasks while
    // static destructors run at exit.
    static TaskPool* pool = new TaskPool();
    return *pool;
  }

  void submit(std::move_only_function<void()> job) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(job));
    // Every queued job needs a thread that is free to take it; otherwise a
    // job blocked on one queued behind it would wait forever.
    if (queue_.size() > idle_) {
      ++workers_;
      std::thread([this] { run(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

 private:
  // Threads beyond one per core retire after this long without work.
  static constexpr auto kIdleRetire = 10s;

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      while (queue_.empty()) {
        ++idle_;
        bool timed_out = cv_.wait_for(lk, kIdleRetire) == std::cv_status::timeout;
        --idle_;
        if (timed_out && queue_.empty() && workers_ > core_) {
          --workers_;
          return;
        }
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      job();
      job = nullptr;  // the job's captures die before the lock is retaken
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t idle_ = 0;
  std::size_t workers_ = 0;
  const std::size_t core_ = std::max(1u, std::thread::hardware_concurrency());
};

}  // namespace

void detail::submit(std::move_only_function<void()> job) { TaskPool::instance().submit(std::move(job)); }

}  // namespace nuvex::base
