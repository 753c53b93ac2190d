#pragma once

// Structured log records: a message plus key/value fields, written through
// spdlog unless a program installs a sink of its own. Tests can capture the
// records of the current thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace nuvex::base::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// Where a record comes from, for filters: a module path such as
// "nuvex_cli::cli". Records written without one come from "nuvex".
inline constexpr std::string_view kDefaultTarget = "nuvex";

// A text, or a whole number: `{"monotonic_counter.x", 1}` counts one, and
// sinks that keep types write it as a number, not as the text "1".
struct Field {
  constexpr Field(std::string_view key, std::string_view value) : key(key), value(value) {}
  constexpr Field(std::string_view key, std::int64_t number) : key(key), number(number), is_number(true) {}

  std::string_view key;
  std::string_view value;  // empty for a number
  std::int64_t number = 0;
  bool is_number = false;
};

struct Record {
  Level level;
  std::string message;
  // Every value as text, a number in decimal.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string target = std::string(kDefaultTarget);
  // The places in `fields` of the values given as numbers, in order.
  std::vector<std::size_t> number_fields = {};
};

void write(Level level, std::string_view message, std::initializer_list<Field> fields = {});
void write(std::string_view target, Level level, std::string_view message, std::initializer_list<Field> fields = {});
// Whether a record of `level` from `target` would go anywhere (a capture of
// this thread, the sink, the console): for records costly to build.
bool enabled(Level level, std::string_view target = kDefaultTarget);
inline void debug(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Debug, m, f); }
inline void info(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Info, m, f); }
inline void warn(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Warn, m, f); }
inline void error(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Error, m, f); }

// Which records pass, in the usual directive syntax: comma-separated
// "target=level" directives, each enabling that level and the more severe
// ones for every target that begins with the text (a plain prefix), and bare
// levels for every target. The longest matching target decides; a record no
// directive matches is off. Levels: trace, debug, info, warn, error, off.
class Filter {
 public:
  // Nothing when any directive of `spec` does not parse.
  static std::optional<Filter> parse(std::string_view spec);
  // False, and the filter unchanged, when `directive` does not parse.
  bool add_directive(std::string_view directive);
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty for a bare level
    int max_level;       // records at this rank or more severe pass; -1 for off
  };
  std::vector<Directive> directives_;
};

// A destination that replaces the console for every record of the process.
// `write` may be called from any thread at once.
class Sink {
 public:
  virtual ~Sink() = default;
  // Asked first, so a record no sink wants is never built.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Record& record) = 0;
};

// Installs the process's sink; null drops every record (captures still see
// them). A replaced sink is kept alive: another thread may still be writing.
void set_sink(std::unique_ptr<Sink> sink);

// Appends one JSON object per record that `filter` lets through to the file
// at `path` (created if missing): "timestamp" (UTC, microseconds), "level",
// "fields" (the message as "message", then the fields) and "target". Each
// record is one write, so lines of several threads never interleave; a line
// that cannot be written is dropped.
Result<std::unique_ptr<Sink>> open_json_file_sink(const std::filesystem::path& path, Filter filter);

// While alive, records written on this thread are kept here as well.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  const std::vector<Record>& records() const { return records_; }

 private:
  std::vector<Record> records_;
  Capture* previous_;
};

}  // namespace nuvex::base::log
