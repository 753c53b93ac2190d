#pragma once

// A cron scheduler: tasks built from six-field expressions, each firing its
// action whenever its expression matches the local clock. One thread keeps
// the timetable; every firing runs its action on a thread of its own, so a
// long action delays neither other tasks nor later firings.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "cron/expression.hpp"

namespace nuvex::cron {

// Where the scheduler reads the time and how it waits for it; tests step a
// clock of their own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Waits on `cv` until `until` or a notification, whichever comes first; may
  // return early (the caller looks at the time again).
  virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint until) const = 0;
};

// The system's wall clock; waits are cut into pieces of a second so that a
// change of the clock is noticed.
std::shared_ptr<Clock> system_clock();

// A clock that moves only when told to.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start) : now_(start) {}
  TimePoint now() const override;
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint until) const override;
  void set(TimePoint t);
  void advance(std::chrono::system_clock::duration d);

 private:
  mutable std::mutex mu_;
  TimePoint now_;
};

class CronScheduler {
 public:
  using Action = std::function<void()>;

  explicit CronScheduler(std::shared_ptr<Clock> clock = system_clock());
  // Stops the timetable and waits for the actions still running (but not
  // for the one that destroys it, if any).
  ~CronScheduler();
  CronScheduler(const CronScheduler&) = delete;
  CronScheduler& operator=(const CronScheduler&) = delete;

  // Registers a task and answers its id (a UUID). Tasks fire once `start`
  // has been called, whether they were added before it or after.
  std::string add(CronExpression expression, Action action);
  // Parses `expression` first; fails with the parser's text.
  base::Result<std::string> add(std::string_view expression, Action action);
  // Fails when no task has that id. A firing already running goes on.
  base::Result<void> remove(std::string_view id);
  void start();

  std::size_t task_count() const;
  // Firings whose actions have not returned yet.
  std::size_t running_actions() const;

 private:
  struct Task {
    CronExpression expression;
    std::shared_ptr<Action> action;
    std::optional<TimePoint> next;
  };
  struct Runner {
    std::thread thread;
    std::shared_ptr<bool> done;
  };
  // Shared with the threads of the firings, which may outlive the scheduler
  // when one of them destroys it.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, Task, std::less<>> tasks;
    bool started = false;
    bool stopping = false;
    std::vector<Runner> runners;
    std::size_t running = 0;
  };

  static void loop(std::shared_ptr<Shared> shared, std::shared_ptr<Clock> clock);
  static void reap_finished_locked(Shared& shared);

  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace nuvex::cron
