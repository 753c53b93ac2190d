#include "store/sqlite/log_flusher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/task_pool.hpp"

namespace nuvex::sqlite {

LogFlusher::LogFlusher(const std::filesystem::path& database) : log_(database.string() + "-wal") {}

LogFlusher::~LogFlusher() { wait_idle(); }

void LogFlusher::flush_soon() {
  {
    std::lock_guard lk(mu_);
    if (running_) {
      again_ = true;
      return;
    }
    running_ = true;
  }
  // The destructor waits for `running_` to drop, so `this` outlives the task.
  base::spawn([this] { run(); }).detach();
}

void LogFlusher::wait_idle() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return !running_; });
}

void LogFlusher::run() {
  for (;;) {
    // Any descriptor of the file flushes what every writer has put in it.
    base::Fd log(::open(log_.c_str(), O_RDONLY | O_CLOEXEC));
    if (log.valid()) {
      if (::fdatasync(log.get()) != 0) {
        const int err = errno;
        base::log::warn("Could not flush a database's log to the disk",
                        {{"path", log_.string()}, {"error", std::strerror(err)}});
      }
    }
    std::lock_guard lk(mu_);
    if (again_) {
      again_ = false;
      continue;
    }
    running_ = false;
    idle_.notify_all();
    return;
  }
}

}  // namespace nuvex::sqlite
