#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "provider_types/request_log.hpp"

namespace nuvex::fakes {

// A request logger that keeps every entry in memory, and can be told to fail
// its next starts or writes.
class MemoryRequestLogger : public provider_types::RequestLogger {
 public:
  struct Entry {
    std::vector<std::string> records;
    bool open = true;  // false once its handle was destroyed
  };

  base::Result<std::unique_ptr<provider_types::RequestLogHandle>> start() const override {
    std::lock_guard lock(state_->mutex);
    if (state_->fail_start) return base::fail(*state_->fail_start);
    state_->entries.emplace_back();
    return std::make_unique<Handle>(state_, state_->entries.size() - 1);
  }

  void fail_start(std::optional<std::string> message) {
    std::lock_guard lock(state_->mutex);
    state_->fail_start = std::move(message);
  }
  void fail_write(std::optional<std::string> message) {
    std::lock_guard lock(state_->mutex);
    state_->fail_write = std::move(message);
  }
  std::vector<Entry> entries() const {
    std::lock_guard lock(state_->mutex);
    return state_->entries;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<Entry> entries;
    std::optional<std::string> fail_start;
    std::optional<std::string> fail_write;
  };

  class Handle : public provider_types::RequestLogHandle {
   public:
    Handle(std::shared_ptr<State> state, std::size_t index) : state_(std::move(state)), index_(index) {}
    ~Handle() override {
      std::lock_guard lock(state_->mutex);
      state_->entries[index_].open = false;
    }
    base::Result<void> write(std::string_view record) override {
      std::lock_guard lock(state_->mutex);
      if (state_->fail_write) return base::fail(*state_->fail_write);
      state_->entries[index_].records.emplace_back(record);
      return {};
    }

   private:
    std::shared_ptr<State> state_;
    std::size_t index_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The process's one request logger, installed on first use, so that every
// test of a binary that counts log entries sees the same one.
inline MemoryRequestLogger& process_request_logger() {
  static const auto logger = [] {
    auto made = std::make_shared<MemoryRequestLogger>();
    (void)provider_types::request_log::install_logger(made);
    return made;
  }();
  return *logger;
}

}  // namespace nuvex::fakes
