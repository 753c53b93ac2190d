#include "core/otel/export/otlp_env.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "base/ascii.hpp"
#include "net/url.hpp"
#include "store/config/config.hpp"

namespace nuvex::otel::otlp {

namespace {

std::string upper_signal(Signal signal) {
  std::string out(signal_name(signal));
  for (char& c : out) c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

template <class T>
std::optional<T> whole_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim(*text);
  T value{};
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc{} || end != t.data() + t.size() || t.empty()) return std::nullopt;
  return value;
}

// The per-signal variable "OTEL_EXPORTER_OTLP_<SIGNAL>_<what>" when set and
// not empty, else "OTEL_EXPORTER_OTLP_<what>".
std::optional<std::string> per_signal(Signal signal, std::string_view what, const OtelEnv& env) {
  if (auto own = env.non_empty("OTEL_EXPORTER_OTLP_" + upper_signal(signal) + "_" + std::string(what))) return own;
  return env.get("OTEL_EXPORTER_OTLP_" + std::string(what));
}

std::string protocol(Signal signal, const OtelEnv& env) {
  return base::ascii_lower(trim(per_signal(signal, "PROTOCOL", env).value_or("")));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::string_view signal_name(Signal signal) {
  switch (signal) {
    case Signal::Traces: return "traces";
    case Signal::Metrics: return "metrics";
    case Signal::Logs: return "logs";
  }
  return "traces";
}

std::optional<ExporterType> exporter_type_from_env_value(std::string_view value) {
  const std::string lower = base::ascii_lower(value);
  if (lower.empty() || lower == "otlp") return ExporterType::Otlp;
  if (lower == "console" || lower == "stdout") return ExporterType::Console;
  return std::nullopt;
}

OtelEnv OtelEnv::with_config_fallbacks(const config::Config& config) {
  OtelEnv env;
  if (auto endpoint = config.get_param<std::string>("otel_exporter_otlp_endpoint"))
    env.values_.emplace("OTEL_EXPORTER_OTLP_ENDPOINT", std::move(*endpoint));
  if (auto timeout = config.get_param<std::uint64_t>("otel_exporter_otlp_timeout"))
    env.values_.emplace("OTEL_EXPORTER_OTLP_TIMEOUT", std::to_string(*timeout));
  return env;
}

OtelEnv OtelEnv::of(std::map<std::string, std::string, std::less<>> values) {
  OtelEnv env;
  env.from_process_ = false;
  env.values_ = std::move(values);
  return env;
}

std::optional<std::string> OtelEnv::get(std::string_view name) const {
  if (from_process_) {
    // A set variable wins over the fallback, as the configuration only
    // stands in for what the user did not set.
    if (const char* value = std::getenv(std::string(name).c_str())) return std::string(value);
  }
  if (auto it = values_.find(name); it != values_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> OtelEnv::non_empty(std::string_view name) const {
  auto value = get(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::optional<ExporterType> signal_exporter(Signal signal, const OtelEnv& env) {
  if (auto disabled = env.get("OTEL_SDK_DISABLED"); disabled && base::equal_ignoring_ascii_case(*disabled, "true"))
    return std::nullopt;
  if (auto chosen = env.get("OTEL_" + upper_signal(signal) + "_EXPORTER")) return exporter_type_from_env_value(*chosen);
  if (env.non_empty("OTEL_EXPORTER_OTLP_" + upper_signal(signal) + "_ENDPOINT")) return ExporterType::Otlp;
  if (env.non_empty("OTEL_EXPORTER_OTLP_ENDPOINT")) return ExporterType::Otlp;
  return std::nullopt;
}

bool signal_protocol_is_http(Signal signal, const OtelEnv& env) {
  const std::string p = protocol(signal, env);
  return p.empty() || p == "http/json" || p == "http/protobuf";
}

bool signal_protocol_is_json(Signal signal, const OtelEnv& env) { return protocol(signal, env) == "http/json"; }

base::log::Level otel_logs_level(const OtelEnv& env) {
  const std::string level = base::ascii_lower(env.get("OTEL_LOG_LEVEL").value_or(""));
  if (level == "trace") return base::log::Level::Trace;
  if (level == "debug") return base::log::Level::Debug;
  if (level == "warn") return base::log::Level::Warn;
  if (level == "error") return base::log::Level::Error;
  return base::log::Level::Info;
}

std::optional<std::string> signal_endpoint(Signal signal, const OtelEnv& env) {
  if (auto own = env.non_empty("OTEL_EXPORTER_OTLP_" + upper_signal(signal) + "_ENDPOINT")) {
    auto url = net::Url::parse(trim(*own));
    if (!url) return std::nullopt;
    auto text = url->text();
    return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
  }
  auto base_text = env.non_empty("OTEL_EXPORTER_OTLP_ENDPOINT").value_or("http://localhost:4318");
  auto url = net::Url::parse(trim(base_text));
  if (!url) return std::nullopt;
  // The signal's path is appended to the base's, so the base's last segment
  // must not be replaced by the join.
  std::string path = url->path();
  if (!path.ends_with('/')) {
    if (!url->set_path(path + "/")) return std::nullopt;
  }
  auto joined = url->join(std::string("v1/") + std::string(signal_name(signal)));
  if (!joined) return std::nullopt;
  auto text = joined->text();
  return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
}

std::vector<std::pair<std::string, std::string>> parse_headers(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view pair = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = percent_decode(trim(pair.substr(0, eq)));
    std::string value = percent_decode(trim(pair.substr(eq + 1)));
    if (key.empty()) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> signal_headers(Signal signal, const OtelEnv& env) {
  auto headers = parse_headers(env.get("OTEL_EXPORTER_OTLP_HEADERS").value_or(""));
  const auto own = parse_headers(env.get("OTEL_EXPORTER_OTLP_" + upper_signal(signal) + "_HEADERS").value_or(""));
  for (const auto& header : own) {
    std::erase_if(headers, [&](const auto& h) { return base::equal_ignoring_ascii_case(h.first, header.first); });
    headers.push_back(header);
  }
  return headers;
}

std::chrono::milliseconds signal_timeout(Signal signal, const OtelEnv& env) {
  return std::chrono::milliseconds(whole_number<std::uint32_t>(per_signal(signal, "TIMEOUT", env)).value_or(10000));
}

bool signal_gzip(Signal signal, const OtelEnv& env) {
  return base::ascii_lower(trim(per_signal(signal, "COMPRESSION", env).value_or(""))) == "gzip";
}

BatchSettings batch_settings(Signal signal, const OtelEnv& env) {
  const std::string prefix = signal == Signal::Logs ? "OTEL_BLRP_" : "OTEL_BSP_";
  BatchSettings s;
  if (auto v = whole_number<std::size_t>(env.get(prefix + "MAX_QUEUE_SIZE")); v && *v > 0) s.max_queue_size = *v;
  if (auto v = whole_number<std::size_t>(env.get(prefix + "MAX_EXPORT_BATCH_SIZE")); v && *v > 0)
    s.max_export_batch_size = *v;
  if (auto v = whole_number<std::uint32_t>(env.get(prefix + "SCHEDULE_DELAY")))
    s.schedule_delay = std::chrono::milliseconds(*v);
  if (auto v = whole_number<std::uint32_t>(env.get(prefix + "EXPORT_TIMEOUT")))
    s.export_timeout = std::chrono::milliseconds(*v);
  if (s.max_export_batch_size > s.max_queue_size) s.max_export_batch_size = s.max_queue_size;
  return s;
}

std::chrono::milliseconds metric_export_interval(const OtelEnv& env) {
  auto v = whole_number<std::uint32_t>(env.get("OTEL_METRIC_EXPORT_INTERVAL"));
  return std::chrono::milliseconds(v && *v > 0 ? *v : 60000);
}

Temporality metric_temporality(const OtelEnv& env) {
  const std::string v = base::ascii_lower(env.get("OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE").value_or(""));
  if (v == "delta") return Temporality::Delta;
  if (v == "lowmemory") return Temporality::LowMemory;
  return Temporality::Cumulative;
}

}  // namespace nuvex::otel::otlp
