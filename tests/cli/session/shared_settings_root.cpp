// The session store is one per process and keeps its first directory, so
// every test of this binary shares one settings root, set up once.

#include <gtest/gtest.h>

#include <memory>

#include "fakes/settings_root.hpp"

namespace nuvex::cli {
namespace {

class SharedSettingsRoot : public ::testing::Environment {
 public:
  void SetUp() override { root_ = std::make_unique<fakes::SettingsRoot>(); }
  void TearDown() override { root_.reset(); }

 private:
  std::unique_ptr<fakes::SettingsRoot> root_;
};

[[maybe_unused]] ::testing::Environment* const kSharedSettingsRoot =
    ::testing::AddGlobalTestEnvironment(new SharedSettingsRoot);

}  // namespace
}  // namespace nuvex::cli
