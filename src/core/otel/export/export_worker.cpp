#include "core/otel/export/export_worker.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/log.hpp"

namespace nuvex::otel::otlp {

namespace {

thread_local bool export_thread = false;

// The target of the worker's own reports, as the exporting library's.
constexpr std::string_view kTarget = "opentelemetry_sdk";

}  // namespace

bool on_export_thread() { return export_thread; }

ExportWorker::ExportWorker(WorkerPlan plan) : plan_(std::move(plan)) {
  last_.spans.finished = !plan_.spans;
  last_.logs.finished = !plan_.logs;
  last_.metrics.finished = !plan_.metrics;
  thread_ = std::thread([this] { run(); });
}

ExportWorker::~ExportWorker() { (void)shutdown(Clock::now()); }

template <class T>
bool ExportWorker::push(Queue<T>& queue, const BatchSettings& settings, T item) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue.items.size() >= settings.max_queue_size) {
      ++queue.dropped;
      return false;
    }
    // The first item starts the delay the thread waits for; a full batch
    // goes at once.
    if (queue.items.empty()) queue.first_at = Clock::now();
    queue.items.push_back(std::move(item));
    wake = queue.items.size() == 1 || queue.items.size() == settings.max_export_batch_size;
  }
  if (wake) wake_.notify_one();
  return true;
}

bool ExportWorker::enqueue(FinishedSpan span) {
  if (!plan_.spans) return false;
  return push(spans_, plan_.span_batch, std::move(span));
}

bool ExportWorker::enqueue(EncodedLog record) {
  if (!plan_.logs) return false;
  return push(logs_, plan_.log_batch, std::move(record));
}

template <class T>
std::vector<T> ExportWorker::take(Queue<T>& queue, std::size_t max) {
  const std::size_t n = std::min(max, queue.items.size());
  std::vector<T> batch(std::make_move_iterator(queue.items.begin()), std::make_move_iterator(queue.items.begin() + n));
  queue.items.erase(queue.items.begin(), queue.items.begin() + n);
  // What is left starts its wait now.
  if (!queue.items.empty()) queue.first_at = Clock::now();
  return batch;
}

template <class T>
void ExportWorker::send(const BatchOut<T>& out, std::vector<T> batch) {
  if (batch.empty() || abandon_.is_cancelled()) return;
  if (auto sent = out(std::move(batch), abandon_); !sent && !abandon_.is_cancelled())
    base::log::write(kTarget, base::log::Level::Warn, sent.error().message());
}

// What the last flush of a signal came to is reported once by the shutdown,
// not batch by batch.
template <class T>
std::optional<std::string> ExportWorker::send_last(const BatchOut<T>& out, std::vector<std::vector<T>>& batches) {
  std::optional<std::string> error;
  for (auto& batch : batches) {
    if (abandon_.is_cancelled()) break;
    if (batch.empty()) continue;
    if (auto sent = out(std::move(batch), abandon_); !sent && !error) error = sent.error().message();
  }
  return error;
}

void ExportWorker::settle(LastFlush& flush, std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  flush.finished = true;
  flush.error = std::move(error);
}

void ExportWorker::run() {
  export_thread = true;
  auto next_metrics = Clock::now() + plan_.metric_interval;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    auto wake_at = plan_.metrics ? next_metrics : Clock::time_point::max();
    if (!spans_.items.empty()) wake_at = std::min(wake_at, spans_.first_at + plan_.span_batch.schedule_delay);
    if (!logs_.items.empty()) wake_at = std::min(wake_at, logs_.first_at + plan_.log_batch.schedule_delay);
    const bool full = spans_.items.size() >= plan_.span_batch.max_export_batch_size ||
                      logs_.items.size() >= plan_.log_batch.max_export_batch_size;
    if (!full) {
      if (wake_at == Clock::time_point::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, wake_at);
      }
    }
    if (stopping_) break;
    const auto now = Clock::now();
    std::vector<FinishedSpan> span_batch;
    std::vector<EncodedLog> log_batch;
    if (!spans_.items.empty() && (spans_.items.size() >= plan_.span_batch.max_export_batch_size ||
                                  now >= spans_.first_at + plan_.span_batch.schedule_delay))
      span_batch = take(spans_, plan_.span_batch.max_export_batch_size);
    if (!logs_.items.empty() && (logs_.items.size() >= plan_.log_batch.max_export_batch_size ||
                                 now >= logs_.first_at + plan_.log_batch.schedule_delay))
      log_batch = take(logs_, plan_.log_batch.max_export_batch_size);
    const bool read_metrics = plan_.metrics && now >= next_metrics;
    if (read_metrics) next_metrics = now + plan_.metric_interval;
    lock.unlock();
    send(plan_.spans, std::move(span_batch));
    send(plan_.logs, std::move(log_batch));
    if (read_metrics) send(plan_.metric_out, plan_.metrics->collect());
    lock.lock();
  }
  // The last flush: everything queued and the metrics as they stand. The
  // process is waiting to exit, so the three signals go at once rather than
  // one round trip after another; each keeps its own order.
  std::vector<std::vector<FinishedSpan>> span_batches;
  while (!spans_.items.empty()) span_batches.push_back(take(spans_, plan_.span_batch.max_export_batch_size));
  std::vector<std::vector<EncodedLog>> log_batches;
  while (!logs_.items.empty()) log_batches.push_back(take(logs_, plan_.log_batch.max_export_batch_size));
  lock.unlock();
  // On a thread of its own, or here when none can be started.
  auto beside = [](auto work) {
    try {
      return std::thread([work] {
        export_thread = true;
        work();
      });
    } catch (const std::system_error&) {
      work();
      return std::thread();
    }
  };
  // A signal with nothing left has sent all it had.
  auto flush_beside = [&](const auto& out, auto& batches, LastFlush& flush) {
    if (!out) return std::thread();
    if (batches.empty()) {
      settle(flush, std::nullopt);
      return std::thread();
    }
    return beside(
        [this, out = &out, batches = &batches, flush = &flush] { settle(*flush, send_last(*out, *batches)); });
  };
  std::thread spans_thread = flush_beside(plan_.spans, span_batches, last_.spans);
  std::thread logs_thread = flush_beside(plan_.logs, log_batches, last_.logs);
  if (plan_.metrics) {
    std::vector<std::vector<Metric>> metric_batches{plan_.metrics->collect()};
    settle(last_.metrics, send_last(plan_.metric_out, metric_batches));
  }
  if (spans_thread.joinable()) spans_thread.join();
  if (logs_thread.joinable()) logs_thread.join();
  lock.lock();
  done_ = true;
  done_cv_.notify_all();
}

ShutdownOutcome ExportWorker::shutdown(Clock::time_point deadline) {
  ShutdownOutcome outcome;
  {
    std::unique_lock lock(mu_);
    if (!thread_.joinable()) return outcome;
    stopping_ = true;
    wake_.notify_all();
    const bool done = done_cv_.wait_until(lock, deadline, [this] { return done_; });
    // As it stood at the deadline: what ends after it was cut off.
    outcome = last_;
    if (!done) abandon_.cancel();
  }
  thread_.join();
  return outcome;
}

}  // namespace nuvex::otel::otlp
