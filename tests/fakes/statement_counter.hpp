#pragma once

// Counts what the connections opened while it is installed run: reads of a
// session's row (the statement every read of one session starts with) and
// commits of write transactions. Installed for the life of the object.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "store/sqlite/sqlite.hpp"

namespace nuvex::fakes {

class StatementCounter : public sqlite::StatementObserver {
 public:
  void statement_started(std::string_view sql) override {
    const std::string text = collapsed(sql);
    if (text.starts_with("SELECT id, working_dir, name,") &&
        text.find("FROM sessions WHERE id = ?") != std::string::npos)
      ++row_reads;
  }
  void write_committing() override { ++commits; }

  std::atomic<int> row_reads{0};
  std::atomic<int> commits{0};

 private:
  // Runs of white space as one space.
  static std::string collapsed(std::string_view sql) {
    std::string out;
    for (char c : sql) {
      const bool space = c == ' ' || c == '\n' || c == '\t';
      if (space && (out.empty() || out.back() == ' ')) continue;
      out += space ? ' ' : c;
    }
    return out;
  }
};

// Connections opened while it lives report to its counter.
class ScopedStatementCounter {
 public:
  ScopedStatementCounter() { sqlite::set_statement_observer(counter_); }
  ~ScopedStatementCounter() { sqlite::set_statement_observer(nullptr); }
  ScopedStatementCounter(const ScopedStatementCounter&) = delete;
  ScopedStatementCounter& operator=(const ScopedStatementCounter&) = delete;

  StatementCounter& operator*() const { return *counter_; }
  StatementCounter* operator->() const { return counter_.get(); }

 private:
  std::shared_ptr<StatementCounter> counter_ = std::make_shared<StatementCounter>();
};

}  // namespace nuvex::fakes
