#pragma once

// An in-memory keyring whose every call can be made to fail, installed in
// place of the Secret Service with platform::replace_keyring_backend.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/keyring.hpp"

namespace nuvex::fakes {

class FakeKeyring final : public platform::KeyringBackend {
 public:
  // Passwords by (service, account).
  std::map<std::pair<std::string, std::string>, std::string> items;
  std::optional<platform::KeyringError> open_error, get_error, set_error;
  // get_password calls so far.
  int reads = 0;

  platform::KeyringResult<std::unique_ptr<platform::KeychainItem>> open(std::string_view service,
                                                                        std::string_view account) override {
    if (open_error) return std::unexpected(*open_error);
    return std::make_unique<Item>(*this, std::pair{std::string(service), std::string(account)});
  }

  // The password of (service, account), read under the lock the items take.
  std::optional<std::string> stored(std::string_view service = "nuvex", std::string_view account = "secrets") {
    std::lock_guard lock(mutex_);
    auto it = items.find({std::string(service), std::string(account)});
    return it == items.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  class Item final : public platform::KeychainItem {
   public:
    Item(FakeKeyring& owner, std::pair<std::string, std::string> key) : owner_(owner), key_(std::move(key)) {}
    platform::KeyringResult<std::string> get_password() override {
      std::lock_guard lock(owner_.mutex_);
      ++owner_.reads;
      if (owner_.get_error) return std::unexpected(*owner_.get_error);
      auto it = owner_.items.find(key_);
      if (it == owner_.items.end()) return std::unexpected(platform::KeyringError::not_found());
      return it->second;
    }
    platform::KeyringResult<void> set_password(std::string_view password) override {
      std::lock_guard lock(owner_.mutex_);
      if (owner_.set_error) return std::unexpected(*owner_.set_error);
      owner_.items[key_] = std::string(password);
      return {};
    }
    platform::KeyringResult<void> delete_item() override {
      std::lock_guard lock(owner_.mutex_);
      if (owner_.items.erase(key_) == 0) return std::unexpected(platform::KeyringError::not_found());
      return {};
    }

   private:
    FakeKeyring& owner_;
    std::pair<std::string, std::string> key_;
  };

  std::mutex mutex_;
};

// Makes a keyring the process-wide backend for the life of the object and
// puts the previous one back afterwards.
class ScopedKeyring {
 public:
  explicit ScopedKeyring(std::shared_ptr<FakeKeyring> keyring = std::make_shared<FakeKeyring>())
      : keyring_(std::move(keyring)), previous_(platform::replace_keyring_backend(keyring_)) {}
  ~ScopedKeyring() { platform::replace_keyring_backend(std::move(previous_)); }
  ScopedKeyring(const ScopedKeyring&) = delete;
  ScopedKeyring& operator=(const ScopedKeyring&) = delete;

  FakeKeyring& operator*() const { return *keyring_; }
  FakeKeyring* operator->() const { return keyring_.get(); }

 private:
  std::shared_ptr<FakeKeyring> keyring_;
  std::shared_ptr<platform::KeyringBackend> previous_;
};

}  // namespace nuvex::fakes
