#pragma once

// The one exporter thread: the batch queues of spans and log records and the
// periodic metric reader. Emitting threads only queue; the thread sends a
// batch when it is full or its delay has passed, and reads the metrics every
// interval. A full queue drops what comes. Shutdown sends what is queued and
// the metrics one last time, and gives up at its deadline: a collector that
// does not answer delays the exit by that much at most. It tells, for each
// signal, whether that last flush failed or was cut off, so the exit can say
// what was lost.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "core/otel/export/metric_store.hpp"
#include "core/otel/export/otlp_encode.hpp"
#include "core/otel/export/otlp_env.hpp"
#include "core/otel/export/otlp_records.hpp"

namespace nuvex::otel::otlp {

template <class T>
using BatchOut = std::function<base::Result<void>(std::vector<T> batch, const base::CancellationToken& token)>;

struct WorkerPlan {
  BatchOut<FinishedSpan> spans;  // empty: no span queue
  BatchSettings span_batch;
  BatchOut<EncodedLog> logs;  // empty: no log queue
  BatchSettings log_batch;
  std::shared_ptr<MetricStore> metrics;  // null: no reader
  BatchOut<Metric> metric_out;
  std::chrono::milliseconds metric_interval{60000};
};

// How one signal's last flush at shutdown ended. A signal the worker does
// not carry ends as sent.
struct LastFlush {
  // False when it was still under way at the deadline.
  bool finished = true;
  // The first batch that was refused or could not be sent.
  std::optional<std::string> error;
};
struct ShutdownOutcome {
  LastFlush spans;
  LastFlush metrics;
  LastFlush logs;
};

// Whether the calling thread is the exporter thread: what it logs about its
// own sending is not exported again.
bool on_export_thread();

class ExportWorker {
 public:
  explicit ExportWorker(WorkerPlan plan);
  ~ExportWorker();
  ExportWorker(const ExportWorker&) = delete;
  ExportWorker& operator=(const ExportWorker&) = delete;

  // False when the queue is full or the worker stopped: the item is dropped.
  bool enqueue(FinishedSpan span);
  bool enqueue(EncodedLog record);

  // Sends everything queued and the metrics, then stops the thread; what is
  // still being sent at `deadline` is abandoned. Later calls do nothing and
  // report every signal as sent.
  ShutdownOutcome shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  using Clock = std::chrono::steady_clock;
  template <class T>
  struct Queue {
    std::deque<T> items;
    Clock::time_point first_at{};
    std::size_t dropped = 0;
  };

  template <class T>
  bool push(Queue<T>& queue, const BatchSettings& settings, T item);
  void run();
  template <class T>
  void send(const BatchOut<T>& out, std::vector<T> batch);
  template <class T>
  std::optional<std::string> send_last(const BatchOut<T>& out, std::vector<std::vector<T>>& batches);
  void settle(LastFlush& flush, std::optional<std::string> error);
  template <class T>
  std::vector<T> take(Queue<T>& queue, std::size_t max);

  WorkerPlan plan_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_cv_;
  Queue<FinishedSpan> spans_;
  Queue<EncodedLog> logs_;
  bool stopping_ = false;
  bool done_ = false;
  ShutdownOutcome last_;  // under mu_
  base::CancellationToken abandon_;
  std::thread thread_;
};

}  // namespace nuvex::otel::otlp
