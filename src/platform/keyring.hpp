#pragma once

// Password items of the platform's secure storage, addressed by a service and
// an account. On Linux that is the Secret Service (through libsecret); tests
// install a fake backend in its place.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace nuvex::platform {

class KeyringError {
 public:
  enum class Kind {
    NotFound,     // no item for this service and account
    Unavailable,  // the secure storage cannot be reached at all
    Failure,      // it answered, with an error
    NotUtf8,      // the stored password is not UTF-8 text
  };

  static KeyringError not_found() { return {Kind::NotFound, {}}; }
  static KeyringError unavailable(std::string description) { return {Kind::Unavailable, std::move(description)}; }
  static KeyringError failure(std::string description) { return {Kind::Failure, std::move(description)}; }
  static KeyringError not_utf8() { return {Kind::NotUtf8, {}}; }

  Kind kind() const { return kind_; }
  const std::string& description() const { return description_; }
  // The texts callers classify: "No matching entry found in secure storage",
  // "Couldn't access platform secure storage: ...", "Platform secure storage
  // failure: ..." and "Data is not UTF-8 encoded".
  std::string display() const;

  bool operator==(const KeyringError&) const = default;

 private:
  KeyringError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
  Kind kind_;
  std::string description_;
};

template <class T>
using KeyringResult = base::Expected<T, KeyringError>;

class KeychainItem {
 public:
  virtual ~KeychainItem() = default;
  virtual KeyringResult<std::string> get_password() = 0;
  // Creates the item, or replaces the password of the existing one.
  virtual KeyringResult<void> set_password(std::string_view password) = 0;
  virtual KeyringResult<void> delete_item() = 0;
};

class KeyringBackend {
 public:
  virtual ~KeyringBackend() = default;
  virtual KeyringResult<std::unique_ptr<KeychainItem>> open(std::string_view service, std::string_view account) = 0;
};

// The Secret Service over the D-Bus session bus. Every call first checks that
// a session bus can be reached at all, so a machine without one fails at once
// with an unavailable error rather than autolaunching a bus or waiting.
std::shared_ptr<KeyringBackend> make_secret_service_backend();

// The process-wide backend: the Secret Service unless replaced.
std::shared_ptr<KeyringBackend> keyring_backend();
// Replaces the process-wide backend (nullptr restores the Secret Service) and
// returns the previous one.
std::shared_ptr<KeyringBackend> replace_keyring_backend(std::shared_ptr<KeyringBackend> backend);

}  // namespace nuvex::platform
