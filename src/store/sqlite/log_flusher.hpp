#pragma once

// Flushes a database's write-ahead log to the disk on the task pool, for
// commits made without waiting for the disk (`Connection::defer_sync`): the
// committing thread goes on at once and the commit is durable about one flush
// later, rather than only at the next commit that waits.
//
// Threads: `flush_soon` may be called from any thread and never blocks on the
// disk. At most one flush runs at a time; calls made while one runs are
// answered by a single further flush after it, which covers every commit
// made before it starts. The destructor waits for the flush in progress.

#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace nuvex::sqlite {

class LogFlusher {
 public:
  // `database` is the database file; its log is `database` + "-wal".
  explicit LogFlusher(const std::filesystem::path& database);
  LogFlusher(const LogFlusher&) = delete;
  LogFlusher& operator=(const LogFlusher&) = delete;
  ~LogFlusher();

  // Asks for the log as it stands now to reach the disk. A log that does not
  // exist (not in write-ahead-log mode, or checkpointed away) is nothing to
  // flush; a failed flush is only logged, the next commit that waits for the
  // disk flushing the log again.
  void flush_soon();
  // Waits until every flush asked for so far has ended.
  void wait_idle();

 private:
  void run();

  const std::filesystem::path log_;
  std::mutex mu_;
  std::condition_variable idle_;
  bool running_ = false;
  bool again_ = false;
};

}  // namespace nuvex::sqlite
