#include "core/otel/export/otlp_encode.hpp"

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "core/otel/export/protobuf_writer.hpp"

namespace nuvex::otel::otlp {

namespace {

using Json = nlohmann::ordered_json;
using W = ProtobufWriter;

// Protobuf string fields must hold UTF-8; collectors refuse a request with
// one that does not.
void string_field(W& w, std::uint32_t field, std::string_view text) {
  if (base::is_ascii(text) || base::is_valid_utf8(text)) {
    w.bytes_field(field, text);
  } else {
    w.bytes_field(field, base::to_valid_utf8(text));
  }
}

// AnyValue: string 1, bool 2, int 3, double 4.
void any_value(W& w, std::uint32_t field, const span::AttributeValue& value) {
  const auto mark = w.open(field);
  if (const auto* s = std::get_if<std::string>(&value)) {
    string_field(w, 1, *s);
  } else if (const auto* b = std::get_if<bool>(&value)) {
    w.bool_field(2, *b);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    w.int64_field(3, *i);
  } else if (const auto* d = std::get_if<double>(&value)) {
    w.double_field(4, *d);
  }
  w.close(mark);
}

// KeyValue: key 1, value 2.
void attributes(W& w, std::uint32_t field, const std::vector<Attribute>& list) {
  for (const auto& a : list) {
    const auto mark = w.open(field);
    string_field(w, 1, a.key);
    any_value(w, 2, a.value);
    w.close(mark);
  }
}

// Resource (attributes 1) at field 1, then the scope's container at field 2
// holding InstrumentationScope (name 1) at field 1; `items` writes the
// scope's list.
template <class Items>
std::string envelope(const std::vector<Attribute>& resource, Items items) {
  W w;
  const auto outer = w.open(1);
  {
    const auto r = w.open(1);
    attributes(w, 1, resource);
    w.close(r);
  }
  {
    const auto scoped = w.open(2);
    const auto scope = w.open(1);
    w.bytes_field(1, kScopeName);
    w.close(scope);
    items(w);
    w.close(scoped);
  }
  w.close(outer);
  return w.take();
}

Json json_value(const span::AttributeValue& value) {
  Json v = Json::object();
  if (const auto* s = std::get_if<std::string>(&value)) {
    v["stringValue"] = *s;
  } else if (const auto* b = std::get_if<bool>(&value)) {
    v["boolValue"] = *b;
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    v["intValue"] = std::to_string(*i);
  } else if (const auto* d = std::get_if<double>(&value)) {
    v["doubleValue"] = *d;
  }
  return v;
}

Json json_attributes(const std::vector<Attribute>& list) {
  Json out = Json::array();
  for (const auto& a : list) out.push_back(Json{{"key", a.key}, {"value", json_value(a.value)}});
  return out;
}

std::string json_envelope(const std::vector<Attribute>& resource, const char* resource_key, const char* scope_key,
                          const char* items_key, Json items) {
  Json scoped = Json::object();
  scoped["scope"] = Json{{"name", std::string(kScopeName)}};
  scoped[items_key] = std::move(items);
  Json entry = Json::object();
  entry["resource"] = Json{{"attributes", json_attributes(resource)}};
  entry[scope_key] = Json::array({std::move(scoped)});
  Json request = Json::object();
  request[resource_key] = Json::array({std::move(entry)});
  return request.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Every span is sampled, and no parent comes from another process: the flags
// say both (W3C "sampled", and "whether the parent is remote" is known).
constexpr std::uint32_t kSpanFlags = 0x01 | 0x100;

}  // namespace

// Span: trace_id 1, span_id 2, parent_span_id 4, name 5, kind 6,
// start 7, end 8, attributes 9, events 11, status 15, flags 16.
std::string encode_traces_protobuf(const std::vector<Attribute>& resource, std::span<const FinishedSpan> spans) {
  return envelope(resource, [&](W& w) {
    for (const auto& s : spans) {
      const auto m = w.open(2);
      w.bytes_field(1, s.timing.context.trace_id.data(), s.timing.context.trace_id.size());
      w.bytes_field(2, s.timing.context.span_id.data(), s.timing.context.span_id.size());
      if (s.timing.parent) w.bytes_field(4, s.timing.parent->data(), s.timing.parent->size());
      string_field(w, 5, s.name);
      w.uint64_field(6, 1);  // SPAN_KIND_INTERNAL
      w.fixed64_field(7, static_cast<std::uint64_t>(s.timing.start_unix_nano));
      w.fixed64_field(8, static_cast<std::uint64_t>(s.timing.end_unix_nano));
      attributes(w, 9, s.attributes);
      for (const auto& e : s.events) {
        const auto em = w.open(11);  // Event: time 1, name 2, attributes 3
        w.fixed64_field(1, static_cast<std::uint64_t>(e.time_unix_nano));
        string_field(w, 2, e.name);
        attributes(w, 3, e.attributes);
        w.close(em);
      }
      {
        const auto st = w.open(15);         // Status: code 3
        if (s.error) w.uint64_field(3, 2);  // STATUS_CODE_ERROR; unset otherwise
        w.close(st);
      }
      w.fixed32_field(16, kSpanFlags);
      w.close(m);
    }
  });
}

std::string encode_traces_json(const std::vector<Attribute>& resource, std::span<const FinishedSpan> spans) {
  Json items = Json::array();
  for (const auto& s : spans) {
    Json j = Json::object();
    j["traceId"] = span::to_hex(s.timing.context.trace_id);
    j["spanId"] = span::to_hex(s.timing.context.span_id);
    if (s.timing.parent) j["parentSpanId"] = span::to_hex(*s.timing.parent);
    j["name"] = s.name;
    j["kind"] = 1;
    j["startTimeUnixNano"] = std::to_string(s.timing.start_unix_nano);
    j["endTimeUnixNano"] = std::to_string(s.timing.end_unix_nano);
    j["attributes"] = json_attributes(s.attributes);
    if (!s.events.empty()) {
      Json events = Json::array();
      for (const auto& e : s.events)
        events.push_back(Json{{"timeUnixNano", std::to_string(e.time_unix_nano)},
                              {"name", e.name},
                              {"attributes", json_attributes(e.attributes)}});
      j["events"] = std::move(events);
    }
    j["status"] = s.error ? Json{{"code", 2}} : Json::object();
    j["flags"] = kSpanFlags;
    items.push_back(std::move(j));
  }
  return json_envelope(resource, "resourceSpans", "scopeSpans", "spans", std::move(items));
}

// LogRecord: time 1, severity_number 2, severity_text 3, body 5,
// attributes 6, trace_id 9, span_id 10, observed time 11.
EncodedLog encode_log_record(const LogRecord& r, bool json) {
  if (json) {
    Json j = Json::object();
    j["timeUnixNano"] = std::to_string(r.time_unix_nano);
    j["observedTimeUnixNano"] = std::to_string(r.observed_time_unix_nano);
    j["severityNumber"] = r.severity_number;
    j["severityText"] = r.severity_text;
    j["body"] = Json{{"stringValue", r.body}};
    j["attributes"] = json_attributes(r.attributes);
    if (r.span) {
      j["traceId"] = span::to_hex(r.span->trace_id);
      j["spanId"] = span::to_hex(r.span->span_id);
    }
    return {j.dump(-1, ' ', false, Json::error_handler_t::replace)};
  }
  W w;
  w.fixed64_field(1, static_cast<std::uint64_t>(r.time_unix_nano));
  w.uint64_field(2, static_cast<std::uint64_t>(r.severity_number));
  string_field(w, 3, r.severity_text);
  any_value(w, 5, r.body);
  attributes(w, 6, r.attributes);
  if (r.span) {
    w.bytes_field(9, r.span->trace_id.data(), r.span->trace_id.size());
    w.bytes_field(10, r.span->span_id.data(), r.span->span_id.size());
  }
  w.fixed64_field(11, static_cast<std::uint64_t>(r.observed_time_unix_nano));
  return {w.take()};
}

std::string encode_logs_request(const std::vector<Attribute>& resource, std::span<const EncodedLog> records,
                                bool json) {
  if (!json) {
    return envelope(resource, [&](W& w) {
      for (const auto& r : records) w.bytes_field(2, r.text);
    });
  }
  // The envelope as json_envelope writes it, the records' objects set in.
  std::string out = R"({"resourceLogs":[{"resource":{"attributes":)";
  out += json_attributes(resource).dump(-1, ' ', false, Json::error_handler_t::replace);
  out += R"(},"scopeLogs":[{"scope":{"name":)";
  out += Json(std::string(kScopeName)).dump();
  out += R"(},"logRecords":[)";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    out += records[i].text;
  }
  out += "]}]}]}";
  return out;
}

namespace {

std::string encode_logs(const std::vector<Attribute>& resource, std::span<const LogRecord> records, bool json) {
  std::vector<EncodedLog> encoded;
  encoded.reserve(records.size());
  for (const auto& r : records) encoded.push_back(encode_log_record(r, json));
  return encode_logs_request(resource, encoded, json);
}

}  // namespace

std::string encode_logs_protobuf(const std::vector<Attribute>& resource, std::span<const LogRecord> records) {
  return encode_logs(resource, records, false);
}

std::string encode_logs_json(const std::vector<Attribute>& resource, std::span<const LogRecord> records) {
  return encode_logs(resource, records, true);
}

// Metric: name 1, sum 7 (data_points 1, temporality 2, is_monotonic 3),
// histogram 9 (data_points 1, temporality 2). NumberDataPoint: start 2,
// time 3, as_int 6 (sfixed64), attributes 7. HistogramDataPoint: start 2,
// time 3, count 4, sum 5, bucket_counts 6, explicit_bounds 7, attributes 9,
// min 11, max 12.
std::string encode_metrics_protobuf(const std::vector<Attribute>& resource, std::span<const Metric> metrics) {
  return envelope(resource, [&](W& w) {
    for (const auto& metric : metrics) {
      const auto m = w.open(2);
      string_field(w, 1, metric.name);
      const std::uint64_t temporality = metric.delta ? 1 : 2;
      if (metric.kind == MetricKind::Histogram) {
        const auto h = w.open(9);
        for (const auto& p : metric.histograms) {
          const auto dp = w.open(1);
          w.fixed64_field(2, static_cast<std::uint64_t>(p.start_time_unix_nano));
          w.fixed64_field(3, static_cast<std::uint64_t>(p.time_unix_nano));
          w.fixed64_field(4, p.count);
          w.double_field(5, p.sum);
          {
            const auto packed = w.open(6);
            for (auto c : p.bucket_counts) w.fixed64(c);
            w.close(packed);
          }
          {
            const auto packed = w.open(7);
            for (double b : p.bounds) {
              std::uint64_t bits;
              std::memcpy(&bits, &b, sizeof bits);
              w.fixed64(bits);
            }
            w.close(packed);
          }
          attributes(w, 9, p.attributes);
          if (p.count > 0) {
            w.double_field(11, p.min);
            w.double_field(12, p.max);
          }
          w.close(dp);
        }
        w.uint64_field(2, temporality);
        w.close(h);
      } else {
        const auto sum = w.open(7);
        for (const auto& p : metric.numbers) {
          const auto dp = w.open(1);
          w.fixed64_field(2, static_cast<std::uint64_t>(p.start_time_unix_nano));
          w.fixed64_field(3, static_cast<std::uint64_t>(p.time_unix_nano));
          w.tag(6, W::Fixed64);
          w.fixed64(static_cast<std::uint64_t>(p.value));
          attributes(w, 7, p.attributes);
          w.close(dp);
        }
        w.uint64_field(2, temporality);
        w.bool_field(3, metric.kind == MetricKind::MonotonicSum);
        w.close(sum);
      }
      w.close(m);
    }
  });
}

std::string encode_metrics_json(const std::vector<Attribute>& resource, std::span<const Metric> metrics) {
  Json items = Json::array();
  for (const auto& metric : metrics) {
    Json j = Json::object();
    j["name"] = metric.name;
    const int temporality = metric.delta ? 1 : 2;
    Json points = Json::array();
    if (metric.kind == MetricKind::Histogram) {
      for (const auto& p : metric.histograms) {
        Json dp = Json::object();
        dp["attributes"] = json_attributes(p.attributes);
        dp["startTimeUnixNano"] = std::to_string(p.start_time_unix_nano);
        dp["timeUnixNano"] = std::to_string(p.time_unix_nano);
        dp["count"] = std::to_string(p.count);
        dp["sum"] = p.sum;
        Json counts = Json::array();
        for (auto c : p.bucket_counts) counts.push_back(std::to_string(c));
        dp["bucketCounts"] = std::move(counts);
        dp["explicitBounds"] = p.bounds;
        if (p.count > 0) {
          dp["min"] = p.min;
          dp["max"] = p.max;
        }
        points.push_back(std::move(dp));
      }
      j["histogram"] = Json{{"dataPoints", std::move(points)}, {"aggregationTemporality", temporality}};
    } else {
      for (const auto& p : metric.numbers) {
        Json dp = Json::object();
        dp["attributes"] = json_attributes(p.attributes);
        dp["startTimeUnixNano"] = std::to_string(p.start_time_unix_nano);
        dp["timeUnixNano"] = std::to_string(p.time_unix_nano);
        dp["asInt"] = std::to_string(p.value);
        points.push_back(std::move(dp));
      }
      j["sum"] = Json{{"dataPoints", std::move(points)},
                      {"aggregationTemporality", temporality},
                      {"isMonotonic", metric.kind == MetricKind::MonotonicSum}};
    }
    items.push_back(std::move(j));
  }
  return json_envelope(resource, "resourceMetrics", "scopeMetrics", "metrics", std::move(items));
}

}  // namespace nuvex::otel::otlp
