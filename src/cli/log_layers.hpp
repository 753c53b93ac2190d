#pragma once

// The pieces the logging set-up composes: one sink that hands each record to
// every layer whose own filter takes it, and the standard-error layer.

#include <memory>
#include <vector>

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

}  // namespace nuvex::cli::logging
