#include "base/log.hpp"

#include <spdlog/spdlog.h>

namespace nuvex::base::log {

namespace {
thread_local Capture* current_capture = nullptr;
thread_local std::vector<Record>* current_records = nullptr;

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

// The logger outlives static destruction: a task on the pool may still log
// while the process exits, after spdlog's own registry is gone.
spdlog::logger* logger() {
  static auto* const kept = new std::shared_ptr<spdlog::logger>(spdlog::default_logger());
  return kept->get();
}
}  // namespace

void write(Level level, std::string_view message, std::initializer_list<Field> fields) {
  if (current_records) {
    Record r{level, std::string(message), {}};
    for (const auto& f : fields) r.fields.emplace_back(std::string(f.key), std::string(f.value));
    current_records->push_back(std::move(r));
  }
  auto lvl = to_spdlog(level);
  auto* out = logger();
  if (!out->should_log(lvl)) return;
  std::string line(message);
  for (const auto& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    line += f.value;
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
