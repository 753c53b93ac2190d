#include "core/builtin_extension/builtin_extension.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "store/config/extension_config.hpp"

namespace nuvex::builtin_extension {
namespace {

// What the spawn functions below were called for: the registry outlives
// every test, so its functions must not point into one.
std::vector<std::string> started;

// A spawn function that notes `mark`, so a test can tell which function a
// lookup returned.
SpawnFn marking(std::string mark) {
  return
      [mark](std::unique_ptr<jsonrpc::ByteReader>, std::unique_ptr<jsonrpc::ByteWriter>) { started.push_back(mark); };
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::ranges::sort(v);
  return v;
}

TEST(BuiltinRegistry, IsEmptyBeforeRegistration) {
  EXPECT_FALSE(get_builtin_extension("memory"));
  EXPECT_TRUE(get_builtin_extension_names().empty());
  EXPECT_TRUE(config::get_builtin_extension_names().empty());
}

TEST(BuiltinRegistry, ReRegisteringANameReplacesItsFunctionAndKeepsTheOthers) {
  register_builtin_extensions({{"memory", marking("memory v1")}, {"tutorial", marking("tutorial")}});
  register_builtin_extensions({{"memory", marking("memory v2")}});
  started.clear();

  auto memory = get_builtin_extension("memory");
  ASSERT_TRUE(memory);
  (*memory)(nullptr, nullptr);
  auto tutorial = get_builtin_extension("tutorial");
  ASSERT_TRUE(tutorial);
  (*tutorial)(nullptr, nullptr);
  EXPECT_EQ(started, (std::vector<std::string>{"memory v2", "tutorial"}));

  const auto names = get_builtin_extension_names();
  EXPECT_EQ(std::ranges::count(names, "memory"), 1);
  EXPECT_EQ(std::ranges::count(names, "tutorial"), 1);
}

TEST(BuiltinRegistry, NamesMatchByteForByte) {
  register_builtin_extensions({{"computercontroller", marking("cc")}});
  EXPECT_FALSE(get_builtin_extension("ComputerController"));
  EXPECT_FALSE(get_builtin_extension("computercontroller "));
  EXPECT_TRUE(get_builtin_extension("computercontroller"));
}

TEST(BuiltinRegistry, SettingsListTheRegisteredNames) {
  register_builtin_extensions({{"autovisualiser", marking("a")}, {"memory", marking("m")}});
  const auto listed = config::get_builtin_extension_names();
  EXPECT_EQ(std::ranges::count(listed, "autovisualiser"), 1);
  register_builtin_extensions({{"tutorial", marking("t")}});
  EXPECT_EQ(sorted(config::get_builtin_extension_names()), sorted(get_builtin_extension_names()));
  EXPECT_EQ(std::ranges::count(config::get_builtin_extension_names(), "tutorial"), 1);
}

TEST(BuiltinRegistry, LookupsRunBesideRegistration) {
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([] {
      for (int i = 0; i < 500; ++i) {
        const auto names = get_builtin_extension_names();
        // Every name listed is there to be found: nothing is ever removed.
        for (const auto& name : names) ASSERT_TRUE(get_builtin_extension(name)) << name;
      }
    });
  for (int i = 0; i < 200; ++i) register_builtin_extensions({{"server" + std::to_string(i), marking("")}});
  for (auto& r : readers) r.join();
  const auto names = get_builtin_extension_names();
  for (int i = 0; i < 200; ++i) EXPECT_EQ(std::ranges::count(names, "server" + std::to_string(i)), 1) << i;
}

}  // namespace
}  // namespace nuvex::builtin_extension
