#include "core/otel/tracing/observation_layer.hpp"

#include <chrono>
#include <cstring>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/log_fields.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"

namespace nuvex::otel::tracing {

namespace {

// Bounds for spans that never finish: beyond them events and parent links
// are not kept, so the process cannot grow without end.
constexpr std::size_t kMaxTrackedSpans = 4096;
constexpr std::size_t kMaxEventsPerSpan = 128;

// The fields a span's record lifts out of the metadata.
constexpr std::string_view kTraceInput = "trace_input";
constexpr std::string_view kTraceOutput = "trace_output";
constexpr std::string_view kInput = "input";
constexpr std::string_view kOutput = "output";
constexpr std::string_view kModelConfig = "model_config";

std::string time_text(std::int64_t unix_nano) {
  return base::format_rfc3339_utc_offset(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(unix_nano))));
}

std::string now_text() { return base::format_rfc3339_utc_offset(std::chrono::system_clock::now()); }

bool is_record_field(std::string_view key) {
  return key == kTraceInput || key == kTraceOutput || key == kInput || key == kOutput || key == kModelConfig;
}

// The recorded values keep their keys, values and order.
base::Json flatten_metadata(base::Json fields) { return fields; }

}  // namespace

void JsonVisitor::record(std::string_view key, base::Json value) {
  const std::string name(key);
  if (auto it = fields_.find(name); it != fields_.end()) {
    *it = std::move(value);
    return;
  }
  fields_[name] = std::move(value);
}

void JsonVisitor::record(const base::log::Record& record) {
  this->record("message", record.message);
  base::log::for_each_field(record, [this](const std::string& key, auto value) { this->record(key, value); });
}

void JsonVisitor::record(const std::vector<span::Attribute>& attributes) {
  for (const auto& attribute : attributes) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, double>) {
            record(attribute.key, fmt::format("{}", v));
          } else {
            record(attribute.key, v);
          }
        },
        attribute.value);
  }
}

std::uint64_t span_key(const span::SpanId& id) {
  std::uint64_t key = 0;
  std::memcpy(&key, id.data(), sizeof key);
  return key;
}

std::string_view level_text(base::log::Level level) {
  using base::log::Level;
  switch (level) {
    case Level::Trace:
    case Level::Debug: return "DEBUG";
    case Level::Info: return "DEFAULT";
    case Level::Warn: return "WARNING";
    case Level::Error: return "ERROR";
  }
  return "DEFAULT";
}

ObservationLayer::ObservationLayer(std::shared_ptr<BatchManager> manager, std::shared_ptr<SpanTracker> tracker)
    : manager_(std::move(manager)), tracker_(std::move(tracker)) {}

bool ObservationLayer::enabled(base::log::Level level, std::string_view) const {
  return level >= base::log::Level::Debug && span::current() != nullptr;
}

void ObservationLayer::write(const base::log::Record& record) {
  const span::SpanContext* current = span::current();
  if (!current || record.level < base::log::Level::Debug) return;
  JsonVisitor visitor;
  visitor.record(record);
  const std::uint64_t key = span_key(current->span_id);
  std::lock_guard lock(tracker_->mu);
  auto it = tracker_->pending_events.find(key);
  if (it == tracker_->pending_events.end()) {
    if (tracker_->pending_events.size() >= kMaxTrackedSpans) return;
    it = tracker_->pending_events.try_emplace(key).first;
  }
  if (it->second.size() < kMaxEventsPerSpan) it->second.push_back(std::move(visitor).take());
}

std::optional<std::string> ObservationLayer::observation_id_for(std::uint64_t span_id) {
  std::lock_guard lock(tracker_->mu);
  if (auto it = tracker_->active_spans.find(span_id); it != tracker_->active_spans.end()) return it->second;
  if (tracker_->active_spans.size() >= kMaxTrackedSpans) return std::nullopt;
  return tracker_->active_spans.emplace(span_id, base::uuid_v4()).first->second;
}

void ObservationLayer::on_span_finished(const span::FinishedSpan& finished) {
  const std::uint64_t key = span_key(finished.timing.context.span_id);
  SpanData data;
  data.id = key;
  data.observation_id = observation_id_for(key).value_or(base::uuid_v4());
  data.name = finished.name;
  data.start_time = time_text(finished.timing.start_unix_nano);
  data.level = std::string(level_text(base::log::Level::Info));
  if (finished.timing.parent) {
    const std::uint64_t parent = span_key(*finished.timing.parent);
    // The parent's id is fixed now, so the parent finds it when it finishes.
    if (observation_id_for(parent)) data.parent = parent;
  }
  // What the span carries for the trace, the observation's input and output
  // and the model's settings is recorded onto it; the rest describes it.
  JsonVisitor described, recorded;
  for (const auto& attribute : finished.attributes) {
    (is_record_field(attribute.key) ? recorded : described).record(std::vector<span::Attribute>{attribute});
  }
  data.fields = std::move(described).take();

  std::vector<base::Json> events;
  {
    std::lock_guard lock(tracker_->mu);
    if (auto it = tracker_->pending_events.find(key); it != tracker_->pending_events.end()) {
      events = std::move(it->second);
      tracker_->pending_events.erase(it);
    }
  }
  handle_span(data);
  for (auto& fields : events) handle_record(key, std::move(fields));
  if (!recorded.fields().empty()) handle_record(key, std::move(recorded).take());
  handle_span_close(key, time_text(finished.timing.end_unix_nano));
}

void ObservationLayer::handle_span(const SpanData& data) {
  {
    std::lock_guard lock(tracker_->mu);
    tracker_->active_spans[data.id] = data.observation_id;
  }
  base::Json parent_observation = nullptr;
  if (data.parent) {
    std::lock_guard lock(tracker_->mu);
    if (auto it = tracker_->active_spans.find(*data.parent); it != tracker_->active_spans.end())
      parent_observation = it->second;
  }
  const std::string trace_id = ensure_trace_id();
  base::Json body = base::Json::object();
  body["id"] = data.observation_id;
  body["traceId"] = trace_id;
  body["type"] = "SPAN";
  body["name"] = data.name;
  body["startTime"] = data.start_time;
  body["parentObservationId"] = std::move(parent_observation);
  body["metadata"] = data.fields.is_object() ? data.fields : base::Json::object();
  body["level"] = data.level;
  manager_->add_event("observation-create", std::move(body));
}

void ObservationLayer::handle_span_close(std::uint64_t span_id, std::string end_time) {
  std::string observation_id;
  {
    std::lock_guard lock(tracker_->mu);
    auto it = tracker_->active_spans.find(span_id);
    if (it == tracker_->active_spans.end()) return;
    observation_id = std::move(it->second);
    tracker_->active_spans.erase(it);
  }
  const std::string trace_id = ensure_trace_id();
  base::Json body = base::Json::object();
  body["id"] = std::move(observation_id);
  body["type"] = "SPAN";
  body["traceId"] = trace_id;
  body["endTime"] = std::move(end_time);
  manager_->add_event("observation-update", std::move(body));
}

void ObservationLayer::handle_record(std::uint64_t span_id, base::Json fields) {
  if (!fields.is_object()) return;
  // The trace's own input and output.
  base::Json trace = base::Json::object();
  if (auto it = fields.find(std::string(kTraceInput)); it != fields.end()) trace["input"] = *it;
  if (auto it = fields.find(std::string(kTraceOutput)); it != fields.end()) trace["output"] = *it;
  if (!trace.empty()) {
    base::Json body = base::Json::object();
    body["id"] = ensure_trace_id();
    for (auto& [key, value] : trace.items()) body[key] = std::move(value);
    manager_->add_event("trace-create", std::move(body));
  }

  base::Json remaining = base::Json::object();
  for (auto& [key, value] : fields.items())
    if (key != kTraceInput && key != kTraceOutput) remaining[key] = std::move(value);
  if (remaining.empty()) return;

  std::string observation_id;
  {
    std::lock_guard lock(tracker_->mu);
    auto it = tracker_->active_spans.find(span_id);
    if (it == tracker_->active_spans.end()) return;
    observation_id = it->second;
  }
  const std::string trace_id = ensure_trace_id();
  base::Json body = base::Json::object();
  body["id"] = std::move(observation_id);
  body["traceId"] = trace_id;
  body["type"] = "SPAN";
  if (auto it = remaining.find(std::string(kInput)); it != remaining.end()) body["input"] = *it;
  if (auto it = remaining.find(std::string(kOutput)); it != remaining.end()) body["output"] = *it;
  if (auto it = remaining.find(std::string(kModelConfig)); it != remaining.end())
    body["metadata"] = base::Json{{std::string(kModelConfig), *it}};
  base::Json others = base::Json::object();
  for (auto& [key, value] : remaining.items())
    if (key != kInput && key != kOutput && key != kModelConfig) others[key] = std::move(value);
  if (!others.empty()) {
    if (!body.contains("metadata")) body["metadata"] = base::Json::object();
    base::Json flat = flatten_metadata(std::move(others));
    for (auto& [key, value] : flat.items()) body["metadata"][key] = std::move(value);
  }
  manager_->add_event("span-update", std::move(body));
}

std::string ObservationLayer::ensure_trace_id() {
  std::lock_guard lock(tracker_->mu);
  if (tracker_->current_trace_id) return *tracker_->current_trace_id;
  std::string id = base::uuid_v4();
  tracker_->current_trace_id = id;
  base::Json body = base::Json::object();
  body["id"] = id;
  body["name"] = std::to_string(base::unix_now_seconds());
  body["timestamp"] = now_text();
  body["input"] = base::Json::object();
  body["metadata"] = base::Json::object();
  body["tags"] = base::Json::array();
  body["public"] = false;
  manager_->add_event("trace-create", std::move(body));
  return id;
}

}  // namespace nuvex::otel::tracing
