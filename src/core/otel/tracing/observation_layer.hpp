#pragma once

// Mirrors the process's spans into an LLM-tracing service's ingestion
// vocabulary: the whole process is one trace, every span an observation of
// type "SPAN", and the fields a span or an event inside it carries become the
// observation's input, output and metadata (or the trace's, for
// "trace_input" and "trace_output"). The layer only queues ingestion events;
// a `BatchManager` sends them.
//
// Spans are seen when they finish, so a span's events are kept until then and
// its ingestion events come out in their natural order: the observation's
// create, the updates its events and fields make, then its update with the
// end time. A parent finishes after its children; the observation id a child
// names as its parent is given to the parent then and kept for it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "core/otel/span/span.hpp"

namespace nuvex::otel::tracing {

// The queue the layer feeds. Every operation may be called from any thread.
class BatchManager {
 public:
  virtual ~BatchManager() = default;
  // Queues one ingestion event of `event_type` ("trace-create", ...).
  virtual void add_event(std::string_view event_type, base::Json body) = 0;
  // Sends what is queued; returns once the attempt has ended.
  virtual base::Result<void> send() = 0;
  virtual bool is_empty() const = 0;
};

// A span's or an event's fields as JSON, in the order first recorded: whole
// numbers as numbers, booleans as booleans, texts as strings and anything else
// (a fraction among them) as the string of its text. A field recorded again
// replaces its value and keeps its place.
class JsonVisitor {
 public:
  void record(std::string_view key, base::Json value);
  // The message as "message", then the fields.
  void record(const base::log::Record& record);
  void record(const std::vector<span::Attribute>& attributes);
  const base::Json& fields() const { return fields_; }
  base::Json take() && { return std::move(fields_); }

 private:
  base::Json fields_ = base::Json::object();
};

// What the tracker keeps of spans by their id (its eight bytes as one number).
struct SpanTracker {
  std::mutex mu;
  std::map<std::uint64_t, std::string> active_spans;
  std::optional<std::string> current_trace_id;
  // The fields of the events logged inside each open span, until it finishes.
  std::map<std::uint64_t, std::vector<base::Json>> pending_events;
};

// What a finished span hands over to become an observation.
struct SpanData {
  std::uint64_t id = 0;
  std::string observation_id;
  std::string name;
  std::string start_time;  // RFC 3339, UTC, "+00:00"
  std::string level;       // "DEBUG", "DEFAULT", "WARNING" or "ERROR"
  base::Json fields = base::Json::object();
  std::optional<std::uint64_t> parent;
};

std::uint64_t span_key(const span::SpanId& id);
std::string_view level_text(base::log::Level level);

// A log layer (debug and above, only inside a span) and the consumer of
// finished spans. Copies share their manager and tracker.
class ObservationLayer final : public base::log::Sink {
 public:
  ObservationLayer(std::shared_ptr<BatchManager> manager, std::shared_ptr<SpanTracker> tracker);

  bool enabled(base::log::Level level, std::string_view target) const override;
  // Keeps the event's fields for the current span.
  void write(const base::log::Record& record) override;

  // The span's observation, the updates its events and fields make, then its
  // end.
  void on_span_finished(const span::FinishedSpan& finished);

  // The steps, each on its own, as the notifications of a span drive them.
  void handle_span(const SpanData& data);
  void handle_span_close(std::uint64_t span_id, std::string end_time);
  void handle_record(std::uint64_t span_id, base::Json fields);
  // The process's trace id; the first call queues its trace-create.
  std::string ensure_trace_id();

  const std::shared_ptr<BatchManager>& manager() const { return manager_; }

 private:
  // The id the span's observation has, or gets now and keeps.
  std::optional<std::string> observation_id_for(std::uint64_t span_id);

  std::shared_ptr<BatchManager> manager_;
  std::shared_ptr<SpanTracker> tracker_;
};

}  // namespace nuvex::otel::tracing
