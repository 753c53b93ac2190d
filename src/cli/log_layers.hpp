#pragma once

// The pieces the logging set-up composes: one sink that hands each record to
// every layer whose own filter takes it, the standard-error layer and the
// text form of the log file.

#include <filesystem>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"

namespace nuvex::cli::logging {

// Layers in the order given; a record that no layer enables is never built.
class FanOutSink final : public base::log::Sink {
 public:
  explicit FanOutSink(std::vector<std::unique_ptr<base::log::Sink>> layers) : layers_(std::move(layers)) {}
  bool enabled(base::log::Level level, std::string_view target) const override;
  void write(const base::log::Record& record) override;
  std::size_t size() const { return layers_.size(); }

 private:
  std::vector<std::unique_ptr<base::log::Sink>> layers_;
};

// Each record on standard error as a multi-line entry without colour: the
// UTC time, the level, the target and the message, then the fields indented
// on a line of their own.
std::unique_ptr<base::log::Sink> standard_error_layer(base::log::Filter filter);

// The log file as text lines, for a set-up that does not ask for JSON lines:
// appends one line per record to the file at `path` (created if missing):
// the UTC time with microseconds, the level, the target, ": ", the message,
// then each field as key=value, a text value in double quotes with '"' and
// '\' escaped, a number bare. Control characters are escaped everywhere, so a
// record is always one line, written with one write; a line that cannot be
// written is dropped.
base::Result<std::unique_ptr<base::log::Sink>> text_file_layer(const std::filesystem::path& path,
                                                               base::log::Filter filter);

}  // namespace nuvex::cli::logging
