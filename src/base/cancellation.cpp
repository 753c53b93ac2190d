#include "base/cancellation.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace nuvex::base {

namespace detail {

// An entry of the deadline timer; the id tells equal deadlines apart.
using TimerKey = std::pair<Clock::time_point, std::uint64_t>;

struct CancelState {
  struct Callback {
    std::uint64_t id;
    std::move_only_function<void()> fn;
  };

  std::mutex mu;
  std::condition_variable cancelled_cv;  // token waiters
  std::condition_variable callback_done_cv;
  std::atomic<bool> cancelled{false};
  std::vector<Callback> callbacks;
  std::uint64_t next_id = 1;
  // The callback the cancelling thread is running right now, so that
  // unregistering it elsewhere can wait for it to finish.
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
  // A child's link to its parent; destroyed with the child, which unregisters
  // it so long-lived parents don't pile up callbacks of dead children.
  CancelRegistration parent_link;
  // A child with a deadline: its entry in the timer, dropped with the child
  // so that long deadlines of finished work do not pile up there.
  std::optional<TimerKey> timer_entry;

  CancelState() = default;
  CancelState(const CancelState&) = delete;
  CancelState& operator=(const CancelState&) = delete;
  ~CancelState();

  void cancel() {
    std::unique_lock lk(mu);
    if (cancelled.load(std::memory_order_relaxed)) return;
    cancelled.store(true, std::memory_order_release);
    cancelled_cv.notify_all();
    // Callbacks run unlocked, so they may register, unregister or cancel
    // freely; each is taken out of the list before it runs so it runs once.
    while (!callbacks.empty()) {
      Callback cb = std::move(callbacks.front());
      callbacks.erase(callbacks.begin());
      running_id = cb.id;
      running_thread = std::this_thread::get_id();
      lk.unlock();
      cb.fn();
      cb.fn = nullptr;  // its captures die before the waiters are released
      lk.lock();
      running_id = 0;
      callback_done_cv.notify_all();
    }
  }

  void unregister(std::uint64_t id) {
    std::move_only_function<void()> doomed;  // destroyed after the lock is released
    std::unique_lock lk(mu);
    auto it = std::find_if(callbacks.begin(), callbacks.end(), [id](const Callback& c) { return c.id == id; });
    if (it != callbacks.end()) {
      doomed = std::move(it->fn);
      callbacks.erase(it);
      lk.unlock();
      return;
    }
    if (running_thread != std::this_thread::get_id())
      callback_done_cv.wait(lk, [&] { return running_id != id; });
  }
};

// Cancels tokens at their deadlines, for every deadline token of the process,
// on one thread started at first use. Entries hold their tokens weakly, so a
// pending deadline keeps no token alive.
//
// Locking: `mu_` guards the entry map only. The timer thread takes due entries
// out under it and cancels them after releasing it, because cancelling runs
// callbacks, which may create deadline tokens (`add`) or drop the last handle
// of one (`remove`, from ~CancelState) and so take `mu_` themselves.
class DeadlineTimer {
 public:
  // Never destroyed: its detached thread may still wait on it while static
  // objects are torn down at exit.
  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  TimerKey add(Clock::time_point at, std::weak_ptr<CancelState> state) {
    std::lock_guard lk(mu_);
    if (!started_) {
      std::thread([this] { run(); }).detach();
      started_ = true;
    }
    TimerKey key{at, next_id_++};
    // Only a new earliest deadline changes how long the thread sleeps.
    if (entries_.empty() || key < entries_.begin()->first) cv_.notify_one();
    entries_.emplace(key, std::move(state));
    return key;
  }

  void remove(const TimerKey& key) {
    std::lock_guard lk(mu_);
    entries_.erase(key);
  }

 private:
  DeadlineTimer() = default;

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry may be removed while the thread sleeps.
      const Clock::time_point next = first->first.first;
      if (Clock::now() < next) {
        cv_.wait_until(lk, next);
        continue;
      }
      std::shared_ptr<CancelState> due = first->second.lock();
      entries_.erase(first);
      if (!due) continue;
      lk.unlock();
      due->cancel();
      due.reset();  // may be the last handle: ~CancelState takes `mu_`
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<TimerKey, std::weak_ptr<CancelState>> entries_;
  std::uint64_t next_id_ = 0;
  bool started_ = false;
};

CancelState::~CancelState() {
  if (timer_entry) DeadlineTimer::instance().remove(*timer_entry);
}

}  // namespace detail

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (auto s = std::move(state_)) s->unregister(id_);
  id_ = 0;
}

CancellationToken::CancellationToken() : state_(std::make_shared<detail::CancelState>()) {}

void CancellationToken::cancel() const {
  // A callback may drop the last handle to this state while it runs.
  auto keep = state_;
  keep->cancel();
}

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

CancellationToken CancellationToken::child_token() const {
  CancellationToken child;
  std::weak_ptr<detail::CancelState> weak = child.state_;
  child.state_->parent_link = on_cancel([weak] {
    if (auto s = weak.lock()) s->cancel();
  });
  return child;
}

CancellationToken CancellationToken::child_with_deadline(Deadline deadline) const {
  CancellationToken child = child_token();
  if (!deadline || child.is_cancelled()) return child;
  if (Clock::now() >= *deadline) {
    child.cancel();
    return child;
  }
  // Set while this thread still holds the child: ~CancelState, on whichever
  // thread drops the last handle, runs after this and sees it.
  child.state_->timer_entry = detail::DeadlineTimer::instance().add(*deadline, child.state_);
  return child;
}

CancelRegistration CancellationToken::on_cancel(std::move_only_function<void()> callback) const {
  std::unique_lock lk(state_->mu);
  if (state_->cancelled.load(std::memory_order_relaxed)) {
    lk.unlock();
    callback();
    return {};
  }
  std::uint64_t id = state_->next_id++;
  state_->callbacks.push_back({id, std::move(callback)});
  return CancelRegistration(state_, id);
}

void CancellationToken::wait() const {
  std::unique_lock lk(state_->mu);
  state_->cancelled_cv.wait(lk, [&] { return state_->cancelled.load(std::memory_order_relaxed); });
}

bool CancellationToken::wait_for(Clock::duration d) const { return wait_until(Clock::now() + d); }

bool CancellationToken::wait_until(Clock::time_point t) const {
  std::unique_lock lk(state_->mu);
  return state_->cancelled_cv.wait_until(lk, t, [&] { return state_->cancelled.load(std::memory_order_relaxed); });
}

bool sleep_for(Clock::duration d, const CancellationToken& token) { return !token.wait_for(d); }

bool sleep_until(Clock::time_point t, const CancellationToken& token) { return !token.wait_until(t); }

}  // namespace nuvex::base
