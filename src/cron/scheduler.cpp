#include "cron/scheduler.hpp"

#include <exception>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/uuid.hpp"

namespace nuvex::cron {

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint until) const override {
    const TimePoint cap = now() + std::chrono::seconds(1);
    cv.wait_until(lock, until < cap ? until : cap);
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

TimePoint ManualClock::now() const {
  std::lock_guard lk(mu_);
  return now_;
}

void ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint) const {
  // The time moves by `set`, which knows no waiters: look again shortly.
  cv.wait_for(lock, std::chrono::milliseconds(2));
}

void ManualClock::set(TimePoint t) {
  std::lock_guard lk(mu_);
  now_ = t;
}

void ManualClock::advance(std::chrono::system_clock::duration d) {
  std::lock_guard lk(mu_);
  now_ += d;
}

CronScheduler::CronScheduler(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), shared_(std::make_shared<Shared>()) {}

CronScheduler::~CronScheduler() {
  {
    std::lock_guard lk(shared_->mu);
    shared_->stopping = true;
  }
  shared_->cv.notify_all();
  if (thread_.joinable()) thread_.join();
  std::vector<Runner> runners;
  {
    std::lock_guard lk(shared_->mu);
    runners.swap(shared_->runners);
  }
  for (auto& r : runners) {
    if (!r.thread.joinable()) continue;
    if (r.thread.get_id() == std::this_thread::get_id()) r.thread.detach();
    else r.thread.join();
  }
}

std::string CronScheduler::add(CronExpression expression, Action action) {
  std::string id = base::uuid_v4();
  const TimePoint now = clock_->now();
  {
    std::lock_guard lk(shared_->mu);
    Task task{std::move(expression), std::make_shared<Action>(std::move(action)), std::nullopt};
    task.next = task.expression.next_after(now);
    shared_->tasks.emplace(id, std::move(task));
  }
  shared_->cv.notify_all();
  return id;
}

base::Result<std::string> CronScheduler::add(std::string_view expression, Action action) {
  auto parsed = CronExpression::parse(expression);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return add(std::move(*parsed), std::move(action));
}

base::Result<void> CronScheduler::remove(std::string_view id) {
  std::lock_guard lk(shared_->mu);
  auto it = shared_->tasks.find(id);
  if (it == shared_->tasks.end()) return base::fail(fmt::format("No cron task with id {}", id));
  shared_->tasks.erase(it);
  return {};
}

void CronScheduler::start() {
  std::lock_guard lk(shared_->mu);
  if (shared_->started) return;
  shared_->started = true;
  thread_ = std::thread([shared = shared_, clock = clock_] { loop(shared, clock); });
}

std::size_t CronScheduler::task_count() const {
  std::lock_guard lk(shared_->mu);
  return shared_->tasks.size();
}

std::size_t CronScheduler::running_actions() const {
  std::lock_guard lk(shared_->mu);
  return shared_->running;
}

void CronScheduler::reap_finished_locked(Shared& shared) {
  for (auto it = shared.runners.begin(); it != shared.runners.end();) {
    if (*it->done) {
      it->thread.join();
      it = shared.runners.erase(it);
    } else {
      ++it;
    }
  }
}

void CronScheduler::loop(std::shared_ptr<Shared> shared, std::shared_ptr<Clock> clock) {
  std::unique_lock lk(shared->mu);
  while (!shared->stopping) {
    reap_finished_locked(*shared);
    const TimePoint now = clock->now();
    std::optional<TimePoint> earliest;
    for (auto& [id, task] : shared->tasks) {
      if (task.next && *task.next <= now) {
        auto done = std::make_shared<bool>(false);
        ++shared->running;
        shared->runners.push_back(Runner{std::thread([shared, action = task.action, done] {
                                           try {
                                             (*action)();
                                           } catch (const std::exception& e) {
                                             base::log::error(fmt::format("Cron task action failed: {}", e.what()));
                                           }
                                           std::lock_guard inner(shared->mu);
                                           --shared->running;
                                           *done = true;
                                         }),
                                         done});
        // A firing that fell behind (a suspended machine, a slow loop)
        // catches up to the present instead of firing every missed time.
        auto next = task.expression.next_after(*task.next);
        if (next && *next <= now) next = task.expression.next_after(now);
        task.next = next;
      }
      if (task.next && (!earliest || *task.next < *earliest)) earliest = task.next;
    }
    clock->wait_until(lk, shared->cv, earliest.value_or(now + std::chrono::hours(1)));
  }
}

}  // namespace nuvex::cron
