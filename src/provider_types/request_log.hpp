#pragma once

// The request log: one entry per model request, made of compact JSON records
// (the model settings with the request payload, then the reply or the error).
// The program installs one process-wide logger; each request owns the handle
// of its own entry, so records of concurrent requests never interleave.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/usage.hpp"
#include "provider_types/model_config.hpp"
#include "provider_types/provider_error.hpp"

namespace nuvex::provider_types {

// One open entry. Destroying the handle ends the entry.
class RequestLogHandle {
 public:
  virtual ~RequestLogHandle() = default;
  virtual base::Result<void> write(std::string_view record) = 0;
};

// Shared by all concurrent requests, so `start` must be thread-safe.
class RequestLogger {
 public:
  virtual ~RequestLogger() = default;
  virtual base::Result<std::unique_ptr<RequestLogHandle>> start() const = 0;
};

class LogError {
 public:
  enum class Kind { LoggerError, SerializeError };

  static LogError logger_error(std::string text) { return LogError(Kind::LoggerError, std::move(text)); }
  static LogError serialize_error(std::string json_error) {
    return LogError(Kind::SerializeError, std::move(json_error));
  }
  // Any failure of a logger or handle, by its display text.
  static LogError from(const base::Error& error) { return logger_error(error.message()); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string display() const;
  // The variant name with its payload, for log lines.
  std::string debug() const;
  // An execution error showing this error's display text.
  ProviderError to_provider_error() const;

  bool operator==(const LogError&) const = default;

 private:
  LogError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

struct LoggerAlreadyInstalled {
  static std::string display() { return "request logger is already installed"; }
  static std::string debug() { return "LoggerAlreadyInstalled"; }
  bool operator==(const LoggerAlreadyInstalled&) const = default;
};

namespace request_log {

// Without a handle (no logger, or logging switched off) every write below is
// skipped without looking at its arguments.
using Handle = std::unique_ptr<RequestLogHandle>;

// Fills the process-wide slot once; a later logger is dropped. Safe against
// concurrent installers: exactly one wins.
base::Expected<void, LoggerAlreadyInstalled> install_logger(std::shared_ptr<RequestLogger> logger);

// Opens an entry and writes its opening record. No handle in desktop-only
// mode or while no logger is installed.
base::Expected<Handle, LogError> start_log(const ModelConfig& model_config, const Json& payload);

// `start_log` for a caller that sends the payload as well, so that a large
// body is serialised once: `text` is the payload as the opening record holds
// it when a log is kept, else its ordinary compact text (`base::to_compact`).
struct StartedLog {
  Handle handle;
  std::string text;
};
base::Expected<StartedLog, LogError> start_log_with_text(const ModelConfig& model_config, const Json& payload);

// What a reply record carries under "data": a message, any JSON value, or
// nothing (written as null). It only borrows the value for the call.
class ReplyData {
 public:
  ReplyData() = default;
  ReplyData(std::nullopt_t) {}                                                 // NOLINT(google-explicit-constructor)
  ReplyData(const conversation::Message& message) : message_(&message) {}     // NOLINT(google-explicit-constructor)
  ReplyData(const Json& value) : value_(&value) {}                            // NOLINT(google-explicit-constructor)

  base::Expected<std::string, LogError> serialize() const;

 private:
  const conversation::Message* message_ = nullptr;
  const Json* value_ = nullptr;
};

base::Expected<void, LogError> write(Handle& handle, ReplyData data, const std::optional<conversation::Usage>& usage);
// Writes the error's display text.
base::Expected<void, LogError> error(Handle& handle, const ProviderError& error);
base::Expected<void, LogError> error(Handle& handle, std::string_view error_text);

// Compact JSON, no trailing newline. Text that is not valid UTF-8 cannot be
// written and fails.
base::Expected<std::string, LogError> serialize(const Json& value);

}  // namespace request_log

}  // namespace nuvex::provider_types
