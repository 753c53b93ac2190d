#pragma once

// The error of every settings-store operation.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"

namespace nuvex::config {

class ConfigError {
 public:
  enum class Kind {
    NotFound,
    DeserializeError,
    FileError,
    DirectoryError,
    KeyringError,
    LockError,
    FallbackToFileStorage
  };

  static ConfigError not_found(std::string key) { return {Kind::NotFound, std::move(key)}; }
  static ConfigError deserialize(std::string message) { return {Kind::DeserializeError, std::move(message)}; }
  // An I/O failure; `code` is kept as the cause, `message` is its text.
  static ConfigError file(std::error_code code, std::string message) {
    ConfigError e{Kind::FileError, std::move(message)};
    e.io_ = code;
    return e;
  }
  static ConfigError file_from_errno(int err);
  // A failed file operation of base: its error code (an I/O error when it
  // carries none) and its message.
  static ConfigError file_from(const base::Error& error);
  static ConfigError directory(std::string message) { return {Kind::DirectoryError, std::move(message)}; }
  static ConfigError keyring(std::string message) { return {Kind::KeyringError, std::move(message)}; }
  static ConfigError lock(std::string message) { return {Kind::LockError, std::move(message)}; }
  static ConfigError fallback_to_file_storage() { return {Kind::FallbackToFileStorage, {}}; }

  Kind kind() const { return kind_; }
  // The payload: the key, the message or the I/O error's text.
  const std::string& text() const { return text_; }
  const std::error_code& io_error() const { return io_; }

  std::string display() const;
  std::string debug() const;
  base::Error into_error() const { return base::Error::of(*this, display()); }

  bool operator==(const ConfigError&) const = default;

 private:
  ConfigError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::error_code io_;
};

template <class T>
using ConfigResult = base::Expected<T, ConfigError>;

}  // namespace nuvex::config
