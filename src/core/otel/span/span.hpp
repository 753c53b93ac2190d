#pragma once

// What an exported span carries besides its own fields: its ids, its parent,
// its times and the events logged inside it. A span opened while another is
// current on this task becomes its child; one opened with none current starts
// a new trace. A finished span goes to every consumer installed (the trace
// exporter, the observation layer); with none installed the emitters skip
// the work.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/task_local.hpp"

namespace nuvex::otel::span {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};
  bool operator==(const SpanContext&) const = default;
};

// Lower-case hex, as W3C trace context and the OTLP JSON mapping write ids.
std::string to_hex(const TraceId& id);
std::string to_hex(const SpanId& id);

// The span current on this task, or null.
const SpanContext* current();
// A copy of it, to carry into work that runs on another thread.
std::optional<SpanContext> capture();

// Makes a span current for the extent of a block; null changes nothing. Work
// handed to another thread carries `current()` there and opens a scope with
// it, so spans opened there keep their parent.
class [[nodiscard]] Scope {
 public:
  explicit Scope(const SpanContext* context);
  explicit Scope(const std::optional<SpanContext>& context) : Scope(context ? &*context : nullptr) {}
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  std::optional<base::TaskLocal<SpanContext>::Scope> scope_;
};

// Fixed when a span opens; the end time when it closes.
struct SpanTiming {
  SpanContext context;
  std::optional<SpanId> parent;
  std::int64_t start_unix_nano = 0;
  std::int64_t end_unix_nano = 0;  // 0 while open
  // Where in the source and on which thread the span was opened.
  std::source_location opened_at;
  std::int64_t thread_id = 0;
  std::string thread_name;  // empty when the thread has none
};

// New ids under the current span (a new trace without one), started now.
SpanTiming begin(std::source_location opened_at = std::source_location::current());
// Stamps the end time now, unless already stamped.
void end(SpanTiming& timing);

std::int64_t now_unix_nano();

using AttributeValue = std::variant<std::string, std::int64_t, double, bool>;
struct Attribute {
  std::string key;
  AttributeValue value;
};

struct SpanEvent {
  std::string name;
  std::int64_t time_unix_nano = 0;
  std::vector<Attribute> attributes;
};

struct FinishedSpan {
  std::string name;
  SpanTiming timing;
  std::vector<Attribute> attributes;
  std::vector<SpanEvent> events;
  // Set from "error.type" by the records that have one.
  bool error = false;
};

// Adds the attribute when `value` holds one.
void add(std::vector<Attribute>& attributes, std::string_view key, const std::optional<std::string>& value);
void add(std::vector<Attribute>& attributes, std::string_view key, const std::optional<std::int64_t>& value);
void add(std::vector<Attribute>& attributes, std::string_view key, const std::optional<double>& value);

using SpanConsumer = std::function<void(const FinishedSpan&)>;
// Returns the id that removes it again.
std::size_t add_consumer(SpanConsumer consumer);
void remove_consumer(std::size_t id);
bool has_consumers();

// Attaches the events recorded for the span, ends it if still open and hands
// it to each consumer. Never fails.
void finish(FinishedSpan span);

// An event logged while `span` was current; kept until the span finishes, and
// only for spans opened while a consumer was installed.
void add_event(const SpanContext& span, SpanEvent event);

}  // namespace nuvex::otel::span
