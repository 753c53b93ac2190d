#include "base/task_local.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "base/task_pool.hpp"

namespace nuvex::base {
namespace {

TaskLocal<std::string> SESSION;
TaskLocal<int> DEPTH;

TEST(TaskLocal, ScopesNestAndRestore) {
  EXPECT_EQ(SESSION.get(), nullptr);
  {
    TaskLocal<std::string>::Scope outer(SESSION, "outer");
    EXPECT_EQ(*SESSION.get(), "outer");
    {
      TaskLocal<std::string>::Scope inner(SESSION, "inner");
      EXPECT_EQ(*SESSION.get(), "inner");
      {
        TaskLocal<std::string>::Scope hidden(SESSION, std::nullopt);
        EXPECT_EQ(SESSION.get(), nullptr);
      }
      EXPECT_EQ(*SESSION.get(), "inner");
    }
    EXPECT_EQ(SESSION.current(), "outer");
  }
  EXPECT_EQ(SESSION.current(), std::nullopt);
}

TEST(TaskLocal, LocalsAreIndependent) {
  TaskLocal<std::string>::Scope s(SESSION, "s");
  EXPECT_EQ(DEPTH.get(), nullptr);
  {
    TaskLocal<int>::Scope d(DEPTH, 3);
    EXPECT_EQ(*DEPTH.get(), 3);
    EXPECT_EQ(*SESSION.get(), "s");
  }
  EXPECT_EQ(DEPTH.get(), nullptr);
  EXPECT_EQ(*SESSION.get(), "s");
}

TEST(TaskLocal, OtherThreadsSeeOnlyWhatIsCarriedOver) {
  TaskLocal<std::string>::Scope s(SESSION, "main");
  std::thread([] { EXPECT_EQ(SESSION.get(), nullptr); }).join();

  auto seen = spawn([v = SESSION.current()] {
                TaskLocal<std::string>::Scope carried(SESSION, v);
                return SESSION.current();
              }).join();
  EXPECT_EQ(seen, "main");
}

}  // namespace
}  // namespace nuvex::base
