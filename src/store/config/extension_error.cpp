#include "store/config/extension_error.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/quote.hpp"

namespace nuvex::config {

using base::debug_quoted;

std::string ProcessExit::display() const { return "process quit before initialization: stderr = " + stderr_text; }

ExtensionError ExtensionError::client(mcp::ServiceError e) {
  ExtensionError out;
  out.kind_ = Kind::Client;
  out.payload_ = std::move(e);
  return out;
}

ExtensionError ExtensionError::config(std::string text) {
  ExtensionError out;
  out.kind_ = Kind::ConfigError;
  out.text_ = std::move(text);
  return out;
}

ExtensionError ExtensionError::setup(std::string text) {
  ExtensionError out;
  out.kind_ = Kind::SetupError;
  out.text_ = std::move(text);
  return out;
}

ExtensionError ExtensionError::task_join(std::string text) {
  ExtensionError out;
  out.kind_ = Kind::TaskJoinError;
  out.text_ = std::move(text);
  return out;
}

ExtensionError ExtensionError::io(std::string text) {
  ExtensionError out;
  out.kind_ = Kind::IoError;
  out.text_ = std::move(text);
  return out;
}

ExtensionError ExtensionError::initialize(mcp::InitError e) {
  ExtensionError out;
  out.kind_ = Kind::InitializeError;
  out.payload_ = std::move(e);
  return out;
}

ExtensionError ExtensionError::process_exit(ProcessExit e) {
  ExtensionError out;
  out.kind_ = Kind::ProcessExit;
  out.payload_ = std::make_shared<ProcessExit>(std::move(e));
  return out;
}

const mcp::ServiceError* ExtensionError::client_error() const { return std::get_if<mcp::ServiceError>(&payload_); }

const mcp::InitError* ExtensionError::initialize_error() const { return std::get_if<mcp::InitError>(&payload_); }

const ProcessExit* ExtensionError::process_exit() const {
  const auto* held = std::get_if<std::shared_ptr<ProcessExit>>(&payload_);
  return held ? held->get() : nullptr;
}

std::optional<std::string> ExtensionError::source() const {
  switch (kind_) {
    case Kind::Client: return client_error()->display();
    case Kind::InitializeError: return initialize_error()->display();
    case Kind::ProcessExit: return process_exit()->display();
    case Kind::TaskJoinError:
    case Kind::IoError: return text_;
    case Kind::ConfigError:
    case Kind::SetupError: return std::nullopt;
  }
  return std::nullopt;
}

std::string ExtensionError::display() const {
  switch (kind_) {
    case Kind::Client: return "failed a client call to an MCP server: " + client_error()->display();
    case Kind::ConfigError: return "invalid config: " + text_;
    case Kind::SetupError: return "error during extension setup: " + text_;
    case Kind::TaskJoinError: return "join error occurred during task execution: " + text_;
    case Kind::IoError: return "IO error: " + text_;
    case Kind::InitializeError: return "failed to initialize MCP client: " + initialize_error()->display();
    case Kind::ProcessExit: return process_exit()->display();
  }
  return {};
}

std::string ExtensionError::debug() const {
  switch (kind_) {
    case Kind::Client: return fmt::format("Client({})", debug_quoted(client_error()->display()));
    case Kind::ConfigError: return fmt::format("ConfigError({})", debug_quoted(text_));
    case Kind::SetupError: return fmt::format("SetupError({})", debug_quoted(text_));
    case Kind::TaskJoinError: return fmt::format("TaskJoinError({})", debug_quoted(text_));
    case Kind::IoError: return fmt::format("IoError({})", debug_quoted(text_));
    case Kind::InitializeError: return fmt::format("InitializeError({})", debug_quoted(initialize_error()->display()));
    case Kind::ProcessExit: {
      const ProcessExit& e = *process_exit();
      return fmt::format("ProcessExit(ProcessExit {{ stderr: {}, error: {} }})", debug_quoted(e.stderr_text),
                         debug_quoted(e.handshake_error.display()));
    }
  }
  return {};
}

base::Error ExtensionError::to_error() const {
  // The outermost link carries the whole error, so a caller holding only the
  // general value can still branch on the kind with `find<ExtensionError>()`.
  base::Error out = base::Error::of(*this, display());
  switch (kind_) {
    case Kind::Client: return std::move(out).caused_by(base::Error::of(*client_error(), client_error()->display()));
    case Kind::InitializeError:
      return std::move(out).caused_by(base::Error::of(*initialize_error(), initialize_error()->display()));
    case Kind::ProcessExit:
      return std::move(out).caused_by(base::Error::of(*process_exit(), process_exit()->display()));
    case Kind::TaskJoinError:
    case Kind::IoError: return std::move(out).caused_by(base::Error(text_));
    case Kind::ConfigError:
    case Kind::SetupError: return out;
  }
  return out;
}

}  // namespace nuvex::config
