#include "cli/log_layers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/file.hpp"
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

// Control characters escaped, so one record stays one line; `quote` also
// escapes '"' and '\\'.
void append_escaped(std::string& out, std::string_view value, bool quote) {
  for (const char c : value) {
    switch (c) {
      case '"': out += quote ? "\\\"" : "\""; break;
      case '\\': out += quote ? "\\\\" : "\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
}

// "2025-03-07T09:15:02.123456Z".
std::string utc_micros(std::chrono::system_clock::time_point now) {
  std::string text = base::format_rfc3339(now);  // whole seconds, then "Z"
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1'000'000;
  text.insert(text.size() - 1, fmt::format(".{:06}", micros < 0 ? micros + 1'000'000 : micros));
  return text;
}

class TextFileLayer final : public base::log::Sink {
 public:
  TextFileLayer(base::Fd fd, base::log::Filter filter) : fd_(std::move(fd)), filter_(std::move(filter)) {}
  bool enabled(base::log::Level level, std::string_view target) const override {
    return filter_.enabled(level, target);
  }
  void write(const base::log::Record& record) override {
    std::string text = fmt::format("{} {:>5} {}: ", utc_micros(std::chrono::system_clock::now()),
                                   level_name(record.level), record.target);
    append_escaped(text, record.message, false);
    auto number = record.number_fields.begin();
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
      const auto& [key, value] = record.fields[i];
      text += ' ';
      text += key;
      text += '=';
      if (number != record.number_fields.end() && *number == i) {
        ++number;
        text += value;
      } else {
        text += '"';
        append_escaped(text, value, true);
        text += '"';
      }
    }
    text += '\n';
    // O_APPEND puts each whole write at the end; a line that cannot be
    // written is lost, which is all a log can do.
    (void)base::write_all(fd_.get(), text);
  }

 private:
  base::Fd fd_;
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

base::Result<std::unique_ptr<base::log::Sink>> text_file_layer(const std::filesystem::path& path,
                                                               base::log::Filter filter) {
  auto fd = NUVEX_TRY(base::open_file(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  return std::unique_ptr<base::log::Sink>(std::make_unique<TextFileLayer>(std::move(fd), std::move(filter)));
}

}  // namespace nuvex::cli::logging
