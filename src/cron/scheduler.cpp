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

CronScheduler::CronScheduler(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

CronScheduler::~CronScheduler() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::vector<Runner> runners;
  {
    std::lock_guard lk(mu_);
    runners.swap(runners_);
  }
  for (auto& r : runners)
    if (r.thread.joinable()) r.thread.join();
}

std::string CronScheduler::add(CronExpression expression, Action action) {
  std::string id = base::uuid_v4();
  const TimePoint now = clock_->now();
  {
    std::lock_guard lk(mu_);
    Task task{std::move(expression), std::make_shared<Action>(std::move(action)), std::nullopt};
    task.next = task.expression.next_after(now);
    tasks_.emplace(id, std::move(task));
  }
  cv_.notify_all();
  return id;
}

base::Result<std::string> CronScheduler::add(std::string_view expression, Action action) {
  auto parsed = CronExpression::parse(expression);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return add(std::move(*parsed), std::move(action));
}

base::Result<void> CronScheduler::remove(std::string_view id) {
  std::lock_guard lk(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return base::fail(fmt::format("No cron task with id {}", id));
  tasks_.erase(it);
  return {};
}

void CronScheduler::start() {
  std::lock_guard lk(mu_);
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { loop(); });
}

std::size_t CronScheduler::task_count() const {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

std::size_t CronScheduler::running_actions() const {
  std::lock_guard lk(mu_);
  return running_;
}

void CronScheduler::reap_finished_locked() {
  for (auto it = runners_.begin(); it != runners_.end();) {
    if (*it->done) {
      it->thread.join();
      it = runners_.erase(it);
    } else {
      ++it;
    }
  }
}

void CronScheduler::loop() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    reap_finished_locked();
    const TimePoint now = clock_->now();
    std::optional<TimePoint> earliest;
    for (auto& [id, task] : tasks_) {
      if (task.next && *task.next <= now) {
        auto done = std::make_shared<bool>(false);
        ++running_;
        runners_.push_back(Runner{std::thread([this, action = task.action, done] {
                                    try {
                                      (*action)();
                                    } catch (const std::exception& e) {
                                      base::log::error(fmt::format("Cron task action failed: {}", e.what()));
                                    }
                                    std::lock_guard inner(mu_);
                                    --running_;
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
    clock_->wait_until(lk, cv_, earliest.value_or(now + std::chrono::hours(1)));
  }
}

}  // namespace nuvex::cron
