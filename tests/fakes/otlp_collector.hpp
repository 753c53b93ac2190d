#pragma once

// A loopback OpenTelemetry collector on RecordingServer: it answers
// POST /v1/traces, /v1/metrics and /v1/logs with a scripted reply (200, 400,
// 503, or a hang until the server stops) and reads every request back,
// protobuf bodies through `protoc --decode` against the message definitions
// in tests/fixtures/otlp, JSON bodies as they stand, gzip undone first. Both
// forms come out as the same records, so a test reads them alike.

#include <zlib.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "fakes/recording_server.hpp"

namespace nuvex::fakes {

// Attribute values as JSON scalars: strings, integers (also from OTLP's
// decimal strings), doubles, booleans.
using OtlpAttributes = std::map<std::string, base::Json>;

struct OtlpSpan {
  std::string name;
  std::string trace_id;  // hex
  std::string span_id;
  std::string parent_span_id;  // empty for a root
  OtlpAttributes attributes;
  std::vector<std::string> event_names;
  bool error = false;
};

struct OtlpPoint {
  OtlpAttributes attributes;
  std::int64_t value = 0;  // a sum's value, a histogram's count
  double sum = 0;          // a histogram's sum
};

struct OtlpMetric {
  std::string name;
  std::string type;         // "sum" or "histogram"
  bool monotonic = false;   // sums only
  std::string temporality;  // "cumulative" or "delta"
  std::vector<OtlpPoint> points;
};

struct OtlpLog {
  std::string body;
  int severity_number = 0;
  std::string severity_text;
  OtlpAttributes attributes;
  std::string trace_id;
  std::string span_id;
};

struct OtlpRequest {
  std::string path;
  std::string content_type;
  std::string content_encoding;
  SeenRequest raw;
  // Set when the body would not decode; the records are empty then.
  std::string decode_error;
  OtlpAttributes resource;
  std::vector<OtlpSpan> spans;
  std::vector<OtlpMetric> metrics;
  std::vector<OtlpLog> logs;
};

namespace otlp_detail {

inline std::string gunzip(const std::string& data) {
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b)
    return data;
  z_stream s{};
  if (inflateInit2(&s, 15 + 16) != Z_OK) return {};
  std::string out;
  char buf[16384];
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
  }
  inflateEnd(&s);
  return rc == Z_STREAM_END ? out : std::string();
}

// protoc's text format as JSON: every field an array of its values (objects
// for messages, strings for quoted values, the bare word otherwise).
class TextFormat {
 public:
  explicit TextFormat(std::string_view text) : t_(text) {}
  base::Json parse() {
    base::Json obj = base::Json::object();
    parse_fields(obj);
    return obj;
  }

 private:
  void skip() {
    while (p_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[p_]))) ++p_;
  }
  void parse_fields(base::Json& obj) {
    for (;;) {
      skip();
      if (p_ >= t_.size() || t_[p_] == '}') return;
      const std::size_t start = p_;
      while (p_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[p_])) || t_[p_] == '_')) ++p_;
      const std::string name(t_.substr(start, p_ - start));
      if (name.empty()) {
        ++p_;
        continue;
      }
      skip();
      if (p_ < t_.size() && t_[p_] == ':') {
        ++p_;
        skip();
      }
      if (p_ < t_.size() && t_[p_] == '{') {
        ++p_;
        base::Json child = base::Json::object();
        parse_fields(child);
        if (p_ < t_.size()) ++p_;  // '}'
        obj[name].push_back(std::move(child));
      } else if (p_ < t_.size() && t_[p_] == '"') {
        obj[name].push_back(quoted());
      } else {
        const std::size_t s = p_;
        while (p_ < t_.size() && !std::isspace(static_cast<unsigned char>(t_[p_])) && t_[p_] != '}') ++p_;
        obj[name].push_back(std::string(t_.substr(s, p_ - s)));
      }
    }
  }
  std::string quoted() {
    std::string out;
    ++p_;
    while (p_ < t_.size() && t_[p_] != '"') {
      char c = t_[p_++];
      if (c != '\\' || p_ >= t_.size()) {
        out += c;
        continue;
      }
      char e = t_[p_++];
      if (e >= '0' && e <= '7') {
        int v = e - '0';
        for (int i = 0; i < 2 && p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '7'; ++i) v = v * 8 + (t_[p_++] - '0');
        out += static_cast<char>(v);
      } else if (e == 'x') {
        int v = 0;
        for (int i = 0; i < 2 && p_ < t_.size() && std::isxdigit(static_cast<unsigned char>(t_[p_])); ++i)
          v = v * 16 + std::stoi(std::string(1, t_[p_++]), nullptr, 16);
        out += static_cast<char>(v);
      } else if (e == 'n') {
        out += '\n';
      } else if (e == 't') {
        out += '\t';
      } else if (e == 'r') {
        out += '\r';
      } else {
        out += e;
      }
    }
    ++p_;
    return out;
  }

  std::string_view t_;
  std::size_t p_ = 0;
};

inline std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

// Reads both forms: `proto` is true for the text-format tree.
struct Reader {
  bool proto;

  const base::Json* one(const base::Json& obj, const char* snake, const char* camel) const {
    const char* key = proto ? snake : camel;
    if (!obj.is_object() || !obj.contains(key)) return nullptr;
    const base::Json& v = obj[key];
    if (proto) return v.empty() ? nullptr : &v[0];
    return &v;
  }
  std::vector<const base::Json*> many(const base::Json& obj, const char* snake, const char* camel) const {
    std::vector<const base::Json*> out;
    const char* key = proto ? snake : camel;
    if (!obj.is_object() || !obj.contains(key)) return out;
    for (const auto& v : obj[key]) out.push_back(&v);
    return out;
  }
  std::string text(const base::Json& obj, const char* snake, const char* camel) const {
    const base::Json* v = one(obj, snake, camel);
    if (!v) return "";
    return v->is_string() ? v->get<std::string>() : v->dump();
  }
  std::string id(const base::Json& obj, const char* snake, const char* camel) const {
    const std::string raw = text(obj, snake, camel);
    return proto ? hex(raw) : raw;
  }
  base::Json value(const base::Json& any) const {
    if (auto* s = one(any, "string_value", "stringValue")) return *s;
    if (auto* i = one(any, "int_value", "intValue"))
      return static_cast<std::int64_t>(std::stoll(i->is_string() ? i->get<std::string>() : i->dump()));
    if (auto* d = one(any, "double_value", "doubleValue"))
      return d->is_number() ? d->get<double>() : std::stod(d->get<std::string>());
    if (auto* b = one(any, "bool_value", "boolValue")) return b->is_boolean() ? b->get<bool>() : *b == "true";
    return nullptr;
  }
  OtlpAttributes attributes(const base::Json& obj) const {
    OtlpAttributes out;
    for (const auto* kv : many(obj, "attributes", "attributes")) {
      const base::Json* v = one(*kv, "value", "value");
      out[text(*kv, "key", "key")] = v ? value(*v) : base::Json(nullptr);
    }
    return out;
  }
  std::string temporality(const base::Json& obj) const {
    const std::string t = text(obj, "aggregation_temporality", "aggregationTemporality");
    if (t == "AGGREGATION_TEMPORALITY_DELTA" || t == "1") return "delta";
    if (t == "AGGREGATION_TEMPORALITY_CUMULATIVE" || t == "2") return "cumulative";
    return t;
  }
  std::int64_t integer(const base::Json& obj, const char* snake, const char* camel) const {
    const std::string t = text(obj, snake, camel);
    return t.empty() ? 0 : std::stoll(t);
  }

  void read(const base::Json& root, OtlpRequest& out) const {
    for (const auto* rs : many(root, "resource_spans", "resourceSpans")) {
      if (auto* r = one(*rs, "resource", "resource")) out.resource = attributes(*r);
      for (const auto* ss : many(*rs, "scope_spans", "scopeSpans"))
        for (const auto* s : many(*ss, "spans", "spans")) {
          OtlpSpan span;
          span.name = text(*s, "name", "name");
          span.trace_id = id(*s, "trace_id", "traceId");
          span.span_id = id(*s, "span_id", "spanId");
          span.parent_span_id = id(*s, "parent_span_id", "parentSpanId");
          span.attributes = attributes(*s);
          for (const auto* e : many(*s, "events", "events")) span.event_names.push_back(text(*e, "name", "name"));
          if (auto* st = one(*s, "status", "status")) {
            const std::string code = text(*st, "code", "code");
            span.error = code == "STATUS_CODE_ERROR" || code == "2";
          }
          out.spans.push_back(std::move(span));
        }
    }
    for (const auto* rm : many(root, "resource_metrics", "resourceMetrics")) {
      if (auto* r = one(*rm, "resource", "resource")) out.resource = attributes(*r);
      for (const auto* sm : many(*rm, "scope_metrics", "scopeMetrics"))
        for (const auto* m : many(*sm, "metrics", "metrics")) {
          OtlpMetric metric;
          metric.name = text(*m, "name", "name");
          if (auto* sum = one(*m, "sum", "sum")) {
            metric.type = "sum";
            const std::string mono = text(*sum, "is_monotonic", "isMonotonic");
            metric.monotonic = mono == "true";
            metric.temporality = temporality(*sum);
            for (const auto* p : many(*sum, "data_points", "dataPoints"))
              metric.points.push_back({attributes(*p), integer(*p, "as_int", "asInt"), 0});
          } else if (auto* h = one(*m, "histogram", "histogram")) {
            metric.type = "histogram";
            metric.temporality = temporality(*h);
            for (const auto* p : many(*h, "data_points", "dataPoints")) {
              const std::string sum_text = text(*p, "sum", "sum");
              metric.points.push_back(
                  {attributes(*p), integer(*p, "count", "count"), sum_text.empty() ? 0 : std::stod(sum_text)});
            }
          }
          out.metrics.push_back(std::move(metric));
        }
    }
    for (const auto* rl : many(root, "resource_logs", "resourceLogs")) {
      if (auto* r = one(*rl, "resource", "resource")) out.resource = attributes(*r);
      for (const auto* sl : many(*rl, "scope_logs", "scopeLogs"))
        for (const auto* l : many(*sl, "log_records", "logRecords")) {
          OtlpLog log;
          if (auto* body = one(*l, "body", "body")) {
            auto v = value(*body);
            log.body = v.is_string() ? v.get<std::string>() : v.dump();
          }
          const std::string severity = text(*l, "severity_number", "severityNumber");
          static const std::map<std::string, int> kNames = {{"SEVERITY_NUMBER_TRACE", 1},
                                                            {"SEVERITY_NUMBER_DEBUG", 5},
                                                            {"SEVERITY_NUMBER_INFO", 9},
                                                            {"SEVERITY_NUMBER_WARN", 13},
                                                            {"SEVERITY_NUMBER_ERROR", 17}};
          if (auto it = kNames.find(severity); it != kNames.end()) {
            log.severity_number = it->second;
          } else if (!severity.empty()) {
            log.severity_number = std::stoi(severity);
          }
          log.severity_text = text(*l, "severity_text", "severityText");
          log.attributes = attributes(*l);
          log.trace_id = id(*l, "trace_id", "traceId");
          log.span_id = id(*l, "span_id", "spanId");
          out.logs.push_back(std::move(log));
        }
    }
  }
};

inline const char* message_for(std::string_view path) {
  if (path == "/v1/traces") return "opentelemetry.proto.collector.v1.ExportTraceServiceRequest";
  if (path == "/v1/metrics") return "opentelemetry.proto.collector.v1.ExportMetricsServiceRequest";
  if (path == "/v1/logs") return "opentelemetry.proto.collector.v1.ExportLogsServiceRequest";
  return nullptr;
}

// `body` through `protoc --decode` as `message` of the OTLP definitions: the
// text format, or the error.
inline base::Result<std::string> protoc_decode(const char* message, const std::string& body) {
  base::ProcessSpec spec;
  spec.program = "protoc";
  spec.args = {std::string("--decode=") + message, "-I", NUVEX_FIXTURES_DIR "/otlp", "collector.proto"};
  spec.stdin_data = body;
  spec.timeout = std::chrono::seconds(30);
  auto decoded = base::run_process(spec);
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->status.code.value_or(-1) != 0) return base::fail("protoc: " + decoded->stderr_data);
  return std::move(decoded->stdout_data);
}

}  // namespace otlp_detail

// The body of one request as a tree, before it is read into records: JSON
// bodies as parsed, protobuf ones as protoc's text format with every field
// an array of its values (objects for messages, strings for quoted values,
// the bare word otherwise).
inline base::Result<base::Json> decode_otlp_tree(const SeenRequest& seen) {
  const auto type = seen.headers.find("Content-Type");
  const bool json = type != seen.headers.end() && type->second.starts_with("application/json");
  const std::string body = otlp_detail::gunzip(seen.body);
  try {
    if (json) return base::Json::parse(body);
  } catch (const std::exception& e) {
    return base::fail(std::string("not JSON: ") + e.what());
  }
  const char* message = otlp_detail::message_for(seen.path);
  if (!message) return base::fail("not an OTLP path");
  auto text = otlp_detail::protoc_decode(message, body);
  if (!text) return std::unexpected(text.error());
  return otlp_detail::TextFormat(*text).parse();
}

// The decoded form of one request body.
inline OtlpRequest decode_otlp_request(const SeenRequest& seen) {
  OtlpRequest out;
  out.path = seen.path;
  out.raw = seen;
  auto header = [&](const char* name) {
    auto it = seen.headers.find(name);
    return it == seen.headers.end() ? std::string() : it->second;
  };
  out.content_type = header("Content-Type");
  out.content_encoding = header("Content-Encoding");
  const std::string body = otlp_detail::gunzip(seen.body);
  const char* message = otlp_detail::message_for(seen.path);
  if (!message) {
    out.decode_error = "not an OTLP path";
    return out;
  }
  try {
    if (out.content_type.starts_with("application/json")) {
      otlp_detail::Reader{false}.read(base::Json::parse(body), out);
      return out;
    }
    auto decoded = otlp_detail::protoc_decode(message, body);
    if (!decoded) {
      out.decode_error = decoded.error().full_message();
      return out;
    }
    otlp_detail::Reader{true}.read(otlp_detail::TextFormat(*decoded).parse(), out);
  } catch (const std::exception& e) {
    out.decode_error = e.what();
  }
  return out;
}

class OtlpCollector {
 public:
  enum class Reply { Ok, BadRequest, Unavailable, Hang };

  OtlpCollector()
      : server_([this](const httplib::Request&, httplib::Response& res, const base::CancellationToken& stopping) {
          switch (reply_.load()) {
            case Reply::Ok: res.set_content("", "application/x-protobuf"); return;
            case Reply::BadRequest:
              res.status = 400;
              res.set_content("bad request", "text/plain");
              return;
            case Reply::Unavailable:
              res.status = 503;
              res.set_content("unavailable", "text/plain");
              return;
            case Reply::Hang:
              stopping.wait();
              res.status = 503;
              return;
          }
        }) {}

  void set_reply(Reply reply) { reply_ = reply; }
  std::string origin() const { return server_.origin(); }

  // Every request so far, decoded, in arrival order.
  std::vector<OtlpRequest> requests() {
    std::vector<OtlpRequest> out;
    for (const auto& seen : server_.seen()) out.push_back(decode_otlp_request(seen));
    return out;
  }
  std::vector<OtlpRequest> requests_to(std::string_view path) {
    std::vector<OtlpRequest> out;
    for (auto& r : requests())
      if (r.path == path) out.push_back(std::move(r));
    return out;
  }
  std::vector<OtlpSpan> spans() {
    std::vector<OtlpSpan> out;
    for (auto& r : requests_to("/v1/traces")) out.insert(out.end(), r.spans.begin(), r.spans.end());
    return out;
  }
  std::vector<OtlpMetric> metrics() {
    std::vector<OtlpMetric> out;
    for (auto& r : requests_to("/v1/metrics")) out.insert(out.end(), r.metrics.begin(), r.metrics.end());
    return out;
  }
  std::vector<OtlpLog> logs() {
    std::vector<OtlpLog> out;
    for (auto& r : requests_to("/v1/logs")) out.insert(out.end(), r.logs.begin(), r.logs.end());
    return out;
  }
  std::size_t request_count() { return server_.seen().size(); }

 private:
  std::atomic<Reply> reply_ = Reply::Ok;
  RecordingServer server_;
};

}  // namespace nuvex::fakes
