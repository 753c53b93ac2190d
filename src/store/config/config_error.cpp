#include "store/config/config_error.hpp"

#include "base/private_file.hpp"

namespace nuvex::config {
namespace {

std::string_view kind_name(ConfigError::Kind kind) {
  switch (kind) {
    case ConfigError::Kind::NotFound: return "NotFound";
    case ConfigError::Kind::DeserializeError: return "DeserializeError";
    case ConfigError::Kind::FileError: return "FileError";
    case ConfigError::Kind::DirectoryError: return "DirectoryError";
    case ConfigError::Kind::KeyringError: return "KeyringError";
    case ConfigError::Kind::LockError: return "LockError";
    case ConfigError::Kind::FallbackToFileStorage: return "FallbackToFileStorage";
  }
  return "ConfigError";
}

}  // namespace

ConfigError ConfigError::file_from_errno(int err) {
  const std::error_code code(err, std::generic_category());
  return file(code, code.message());
}

ConfigError ConfigError::file_from(const base::Error& error) {
  const auto* code = error.find<std::error_code>();
  return file(code ? *code : std::make_error_code(std::errc::io_error), error.message());
}

std::string ConfigError::display() const {
  switch (kind_) {
    case Kind::NotFound: return "Configuration value not found: " + text_;
    case Kind::DeserializeError: return "Failed to deserialize value: " + text_;
    case Kind::FileError: return "Failed to read config file: " + text_;
    case Kind::DirectoryError: return "Failed to create config directory: " + text_;
    case Kind::KeyringError: return "Failed to access keyring: " + text_;
    case Kind::LockError: return "Failed to lock config file: " + text_;
    case Kind::FallbackToFileStorage: return "Secret stored using file-based fallback";
  }
  return text_;
}

std::string ConfigError::debug() const {
  std::string out(kind_name(kind_));
  if (kind_ == Kind::FallbackToFileStorage) return out;
  return out + "(" + base::debug_quote(text_) + ")";
}

}  // namespace nuvex::config
