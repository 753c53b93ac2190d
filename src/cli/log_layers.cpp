#include "cli/log_layers.hpp"

#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/time.hpp"

namespace nuvex::cli::logging {

namespace {

std::string_view level_name(base::log::Level level) {
  switch (level) {
    case base::log::Level::Trace: return "TRACE";
    case base::log::Level::Debug: return "DEBUG";
    case base::log::Level::Info: return "INFO";
    case base::log::Level::Warn: return "WARN";
    case base::log::Level::Error: return "ERROR";
  }
  return "INFO";
}

class StandardErrorLayer final : public base::log::Sink {
 public:
  explicit StandardErrorLayer(base::log::Filter filter) : filter_(std::move(filter)) {}
  bool enabled(base::log::Level level, std::string_view target) const override {
    return filter_.enabled(level, target);
  }
  void write(const base::log::Record& record) override {
    std::string text = fmt::format("  {} {:>5} {}: {}\n", base::format_rfc3339_millis(std::chrono::system_clock::now()),
                                   level_name(record.level), record.target, record.message);
    if (!record.fields.empty()) {
      text += "    with";
      bool first = true;
      for (const auto& [key, value] : record.fields) {
        text += first ? " " : ", ";
        first = false;
        text += key;
        text += ": ";
        text += value;
      }
      text += '\n';
    }
    text += '\n';
    // One write per entry, so entries of several threads do not interleave.
    (void)base::write_all(STDERR_FILENO, text);  // a console line nobody can read is lost
  }

 private:
  base::log::Filter filter_;
};

}  // namespace

bool FanOutSink::enabled(base::log::Level level, std::string_view target) const {
  for (const auto& layer : layers_)
    if (layer->enabled(level, target)) return true;
  return false;
}

void FanOutSink::write(const base::log::Record& record) {
  for (const auto& layer : layers_)
    if (layer->enabled(record.level, record.target)) layer->write(record);
}

std::unique_ptr<base::log::Sink> standard_error_layer(base::log::Filter filter) {
  return std::make_unique<StandardErrorLayer>(std::move(filter));
}

}  // namespace nuvex::cli::logging
