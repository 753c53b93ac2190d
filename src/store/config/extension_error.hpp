#pragma once

// The one error type of the extension layer: callers branch on its kind, and
// each kind shows with a fixed prefix.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "mcp_sdk/service_error.hpp"

namespace nuvex::config {

// A stdio server whose handshake failed, most often because it quit first.
struct ProcessExit {
  std::string stderr_text;
  mcp::InitError handshake_error;
  // "process quit before initialization: stderr = " + stderr_text
  std::string display() const;
};

class ExtensionError {
 public:
  enum class Kind { Client, ConfigError, SetupError, TaskJoinError, IoError, InitializeError, ProcessExit };

  static ExtensionError client(mcp::ServiceError e);
  static ExtensionError config(std::string text);
  static ExtensionError setup(std::string text);
  static ExtensionError task_join(std::string text);
  static ExtensionError io(std::string text);
  static ExtensionError initialize(mcp::InitError e);
  static ExtensionError process_exit(ProcessExit e);

  Kind kind() const { return kind_; }
  // The kind's prefix and the payload's text (ProcessExit: its own text alone).
  std::string display() const;
  // "Client(...)", "ConfigError(\"...\")", ...
  std::string debug() const;
  // The cause's text when the kind has one (Client, TaskJoinError, IoError,
  // InitializeError, ProcessExit); none for ConfigError and SetupError.
  std::optional<std::string> source() const;

  // Payloads, for callers that look inside.
  const mcp::ServiceError* client_error() const;
  const mcp::InitError* initialize_error() const;
  const ProcessExit* process_exit() const;
  const std::string& text() const { return text_; }

  // Into the general error value: the display text as the message, the cause
  // as a further link.
  base::Error to_error() const;

 private:
  Kind kind_ = Kind::SetupError;
  std::string text_;  // ConfigError, SetupError, TaskJoinError, IoError
  std::variant<std::monostate, mcp::ServiceError, mcp::InitError, std::shared_ptr<ProcessExit>> payload_;
};

template <class T>
using ExtensionResult = base::Expected<T, ExtensionError>;

}  // namespace nuvex::config
