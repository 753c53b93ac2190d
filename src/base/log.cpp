#include "base/log.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/fd.hpp"
#include "base/file.hpp"

namespace nuvex::base::log {

namespace {
thread_local Capture* current_capture = nullptr;
thread_local std::vector<Record>* current_records = nullptr;

// Set once a program installs a sink (possibly null); until then records go
// to spdlog. Replaced sinks are never freed, so a reader needs no lock.
std::atomic<bool> sink_installed = false;
std::atomic<Sink*> current_sink = nullptr;

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

// Trace is 0, Error 4: a directive lets through its rank and above.
int rank(Level l) { return static_cast<int>(l); }

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::optional<int> parse_level(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "trace") return 0;
  if (lower == "debug") return 1;
  if (lower == "info") return 2;
  if (lower == "warn" || lower == "warning") return 3;
  if (lower == "error") return 4;
  if (lower == "off") return 5;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
          c == '-' || c == '.'))
      return false;
  return true;
}

// The logger outlives static destruction: a task on the pool may still log
// while the process exits, after spdlog's own registry is gone.
spdlog::logger* logger() {
  static auto* const kept = new std::shared_ptr<spdlog::logger>(spdlog::default_logger());
  return kept->get();
}

// "2025-03-07T09:15:02.123456Z".
std::string utc_micros(std::chrono::system_clock::time_point now) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(micros / 1'000'000);
  long frac = static_cast<long>(micros % 1'000'000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

constexpr std::string_view kMessageKey = "message";
constexpr std::string_view kRenamedFieldPrefix = "field.";

class JsonFileSink final : public Sink {
 public:
  JsonFileSink(Fd fd, Filter filter) : fd_(std::move(fd)), filter_(std::move(filter)) {}

  bool enabled(Level level, std::string_view target) const override { return filter_.enabled(level, target); }

  void write(const Record& record) override {
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    fields[std::string(kMessageKey)] = record.message;
    auto number = record.number_fields.begin();
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
      const auto& [name, value] = record.fields[i];
      // A field named like the event's message goes beside it, not over it.
      const std::string key = name == kMessageKey ? std::string(kRenamedFieldPrefix) + name : name;
      std::int64_t n = 0;
      if (number != record.number_fields.end() && *number == i) {
        ++number;
        if (std::from_chars(value.data(), value.data() + value.size(), n).ec == std::errc{}) {
          fields[key] = n;
          continue;
        }
      }
      fields[key] = value;
    }
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["timestamp"] = utc_micros(std::chrono::system_clock::now());
    line["level"] = level_name(record.level);
    line["fields"] = std::move(fields);
    line["target"] = record.target;
    std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    text += '\n';
    // O_APPEND makes each write land whole at the end; a short or failed
    // write loses the line, which is all a log can do.
    while (::write(fd_.get(), text.data(), text.size()) < 0 && errno == EINTR) {}
  }

 private:
  Fd fd_;
  Filter filter_;
};
}  // namespace

std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  while (!spec.empty()) {
    const auto comma = spec.find(',');
    const std::string_view part = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (part.empty()) continue;
    if (!f.add_directive(part)) return std::nullopt;
  }
  return f;
}

bool Filter::add_directive(std::string_view directive) {
  directive = trim(directive);
  const auto eq = directive.find('=');
  if (eq == std::string_view::npos) {
    // A bare level, or a bare target meaning every level of it.
    if (auto level = parse_level(directive)) {
      directives_.push_back({"", *level});
      return true;
    }
    if (!valid_target(directive)) return false;
    directives_.push_back({std::string(directive), 0});
    return true;
  }
  const std::string_view target = trim(directive.substr(0, eq));
  const auto level = parse_level(trim(directive.substr(eq + 1)));
  if (!level || !valid_target(target)) return false;
  directives_.push_back({std::string(target), *level});
  return true;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    // A later directive for the same target replaces an earlier one.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  return best && rank(level) >= best->max_level;
}

void set_sink(std::unique_ptr<Sink> sink) {
  current_sink.store(sink.release(), std::memory_order_release);
  sink_installed.store(true, std::memory_order_release);
}

Result<std::unique_ptr<Sink>> open_json_file_sink(const std::filesystem::path& path, Filter filter) {
  auto fd = open_file(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (!fd) return std::unexpected(std::move(fd).error());
  return std::make_unique<JsonFileSink>(std::move(*fd), std::move(filter));
}

bool enabled(Level level, std::string_view target) {
  if (current_records) return true;
  if (sink_installed.load(std::memory_order_acquire)) {
    Sink* sink = current_sink.load(std::memory_order_acquire);
    return sink && sink->enabled(level, target);
  }
  return logger()->should_log(to_spdlog(level));
}

void write(Level level, std::string_view message, std::initializer_list<Field> fields) {
  write(kDefaultTarget, level, message, fields);
}

void write(std::string_view target, Level level, std::string_view message, std::initializer_list<Field> fields) {
  auto make_record = [&] {
    Record r{level, std::string(message), {}, std::string(target)};
    for (const auto& f : fields) {
      if (f.is_number) r.number_fields.push_back(r.fields.size());
      r.fields.emplace_back(std::string(f.key), f.is_number ? std::to_string(f.number) : std::string(f.value));
    }
    return r;
  };
  if (current_records) current_records->push_back(make_record());
  if (sink_installed.load(std::memory_order_acquire)) {
    Sink* sink = current_sink.load(std::memory_order_acquire);
    if (sink && sink->enabled(level, target)) sink->write(make_record());
    return;
  }
  auto lvl = to_spdlog(level);
  auto* out = logger();
  if (!out->should_log(lvl)) return;
  std::string line(message);
  for (const auto& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    line += f.is_number ? std::to_string(f.number) : std::string(f.value);
  }
  out->log(lvl, line);
}

Capture::Capture() : previous_(current_capture) {
  current_capture = this;
  current_records = &records_;
}

Capture::~Capture() {
  current_capture = previous_;
  current_records = previous_ ? &previous_->records_ : nullptr;
}

}  // namespace nuvex::base::log
