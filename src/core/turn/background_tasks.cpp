#include "core/turn/background_tasks.hpp"

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "base/deadline.hpp"
#include "base/task_pool.hpp"

namespace nuvex::turn {

namespace {

struct Registry {
  std::mutex mu;
  base::CancellationToken token;
  std::vector<base::JoinHandle<void>> tasks;
  bool finishing = false;
};

// Never destroyed: tasks may still look it up while the program exits.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

void spawn_background_task(std::move_only_function<void(const base::CancellationToken& token)> work) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (r.finishing) return;
  // A long interactive session starts one per turn: forget the finished ones.
  std::erase_if(r.tasks, [](base::JoinHandle<void>& task) {
    return task.join(base::CancellationToken(), base::deadline_after(std::chrono::milliseconds(0))).has_value();
  });
  r.tasks.push_back(base::spawn([work = std::move(work), token = r.token]() mutable {
    // The work and what it holds go before the handle reports the end.
    auto owned = std::move(work);
    owned(token);
  }));
}

void finish_background_tasks() {
  auto& r = registry();
  std::vector<base::JoinHandle<void>> tasks;
  {
    std::lock_guard lock(r.mu);
    r.finishing = true;
    r.token.cancel();
    tasks = std::move(r.tasks);
  }
  for (auto& task : tasks) task.join();
}

}  // namespace nuvex::turn
