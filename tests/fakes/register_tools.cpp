// Every test binary that links the agent registers the in-process tools
// before its first test, as the program's entry does.

#include <gtest/gtest.h>

#include "core/tools/register.hpp"

namespace {

class RegisterTools final : public testing::Environment {
 public:
  void SetUp() override { nuvex::tools::register_all(); }
};

[[maybe_unused]] testing::Environment* const kRegistered = testing::AddGlobalTestEnvironment(new RegisterTools);

}  // namespace
