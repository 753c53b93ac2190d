#include "base/per_thread.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "fakes/scoped_env.hpp"

namespace nuvex::base {
namespace {

using namespace std::chrono_literals;

std::atomic<int> destroyed{0};

struct Counted {
  int uses = 0;
  ~Counted() { ++destroyed; }
};

TEST(PerThreadTest, EachThreadHasItsOwnObjectUntilItEnds) {
  Counted& here = per_thread<Counted>();
  ++here.uses;
  EXPECT_EQ(&per_thread<Counted>(), &here);
  EXPECT_EQ(per_thread<Counted>().uses, 1);

  const int before = destroyed.load();
  std::thread([&] {
    Counted& there = per_thread<Counted>();
    EXPECT_NE(&there, &here);
    EXPECT_EQ(there.uses, 0);
    ++there.uses;
    EXPECT_EQ(per_thread<Counted>().uses, 1);
  }).join();
  EXPECT_EQ(destroyed.load(), before + 1);
  // A thread that never asked makes none.
  std::thread([] {}).join();
  EXPECT_EQ(destroyed.load(), before + 1);
  EXPECT_EQ(per_thread<Counted>().uses, 1);
}

struct Fresh {
  int value = 7;
};

// While another thread loads a library, the loader's lock is held; a
// thread's first use of its object must not wait for that load to end.
TEST(PerThreadTest, FirstUseDoesNotWaitForALibraryBeingLoaded) {
  int started[2];
  int release[2];
  ASSERT_EQ(::pipe(started), 0);
  ASSERT_EQ(::pipe(release), 0);
  const std::string started_fd = std::to_string(started[1]);
  const std::string release_fd = std::to_string(release[0]);
  testing::ScopedEnv started_env("NUVEX_LOADER_LOCK_STARTED_FD", started_fd.c_str());
  testing::ScopedEnv release_env("NUVEX_LOADER_LOCK_RELEASE_FD", release_fd.c_str());

  std::thread loader([] {
    if (void* library = ::dlopen(NUVEX_LOADER_LOCK_HOLDER, RTLD_NOW | RTLD_LOCAL)) ::dlclose(library);
  });
  char byte = 0;
  ASSERT_EQ(::read(started[0], &byte, 1), 1);

  auto first_use = std::async(std::launch::async, [] { return per_thread<Fresh>().value; });
  // Only a wait for the loader's lock keeps it from being ready.
  const bool ready = first_use.wait_for(30s) == std::future_status::ready;
  ASSERT_EQ(::write(release[1], &byte, 1), 1);
  loader.join();
  EXPECT_TRUE(ready);
  EXPECT_EQ(first_use.get(), 7);
  for (int fd : {started[0], started[1], release[0], release[1]}) ::close(fd);
}

}  // namespace
}  // namespace nuvex::base
