#pragma once

// Structured log records: a message plus key/value fields, written through
// spdlog. Tests can capture the records of the current thread.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvex::base::log {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Field {
  std::string_view key;
  std::string_view value;
};

struct Record {
  Level level;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

void write(Level level, std::string_view message, std::initializer_list<Field> fields = {});
inline void debug(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Debug, m, f); }
inline void info(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Info, m, f); }
inline void warn(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Warn, m, f); }
inline void error(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Error, m, f); }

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
