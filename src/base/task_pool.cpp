#include "base/task_pool.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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

  // Every job needs a thread that is free to take it at once (otherwise a
  // job blocked on one queued behind it would wait forever), so nothing is
  // ever queued: the job goes straight to an idle worker, or a new thread
  // starts with it. The idle worker gets it in a slot of its own and is
  // woken there, so the pool's lock is held only to pick the worker and
  // the woken thread does not queue for that lock again.
  //
  // When the system refuses another thread (EAGAIN: a thread or memory
  // limit), the job waits for the next worker to finish instead, and with no
  // worker left at all it runs on the caller: either is slower, but a burst
  // of work must not end the process from whichever loop submitted it.
  void submit(std::move_only_function<void()> job) {
    Worker* worker = nullptr;
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        worker = idle_.back();
        idle_.pop_back();
      } else {
        ++workers_;
      }
    }
    if (!worker) {
      // Held apart from the thread's closure, which a failed start destroys.
      auto held = std::make_shared<std::move_only_function<void()>>(std::move(job));
      if (start_thread([this, held] { run(std::move(*held)); })) return;
      std::unique_lock lk(mu_);
      --workers_;
      if (!idle_.empty()) {
        // A worker went idle meanwhile: it never looks at the backlog again.
        worker = idle_.back();
        idle_.pop_back();
        lk.unlock();
        job = std::move(*held);
      } else if (workers_ > 0) {
        backlog_.push_back(std::move(*held));
        return;
      } else {
        lk.unlock();
        (*held)();
        return;
      }
    }
    // Notified under the worker's lock: once it sees the job it may run it,
    // go idle and retire, and its condition variable goes with it.
    std::lock_guard lk(worker->mu);
    worker->job = std::move(job);
    worker->cv.notify_one();
  }

  // Starts `n` workers that wait idle for their first job, as many as the
  // system lets start.
  void start_idle(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      {
        std::lock_guard lk(mu_);
        ++workers_;
      }
      if (start_thread([this] { run(nullptr); })) continue;
      std::lock_guard lk(mu_);
      --workers_;
      return;
    }
  }

 private:
  // Threads beyond one per core retire after this long without work.
  static constexpr auto kIdleRetire = 10s;

  struct Worker {
    std::mutex mu;
    std::condition_variable cv;
    std::move_only_function<void()> job;  // handed over by `submit`
  };

  // False when the system refuses the thread.
  static bool start_thread(std::move_only_function<void()> body) {
    try {
      std::thread(std::move(body)).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  void run(std::move_only_function<void()> job) {
    Worker self;
    for (;;) {
      if (job) job();
      job = nullptr;  // the job's captures die before the worker is free again
      {
        std::lock_guard lk(mu_);
        if (!backlog_.empty()) {
          job = std::move(backlog_.front());
          backlog_.pop_front();
          continue;
        }
        // Last in, first out: the threads left idle longest are the ones
        // that time out and retire.
        idle_.push_back(&self);
      }
      std::unique_lock own(self.mu);
      while (!self.cv.wait_for(own, kIdleRetire, [&] { return self.job != nullptr; })) {
        own.unlock();
        {
          std::lock_guard lk(mu_);
          // Not in the list: a submitter has picked this worker and is
          // about to hand it a job, which it must wait for.
          if (auto it = std::ranges::find(idle_, &self); it != idle_.end() && workers_ > core_) {
            idle_.erase(it);
            --workers_;
            return;
          }
        }
        own.lock();
      }
      job = std::move(self.job);
      self.job = nullptr;
    }
  }

  std::mutex mu_;
  std::vector<Worker*> idle_;
  // Jobs whose thread the system refused; only ever filled while no worker
  // is idle, and emptied by workers before they go idle.
  std::deque<std::move_only_function<void()>> backlog_;
  std::size_t workers_ = 0;
  const std::size_t core_ = std::max(1u, std::thread::hardware_concurrency());
};

}  // namespace

void detail::submit(std::move_only_function<void()> job) { TaskPool::instance().submit(std::move(job)); }

void start_idle_workers(std::size_t n) { TaskPool::instance().start_idle(n); }

}  // namespace nuvex::base
