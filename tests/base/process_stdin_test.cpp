#include <gtest/gtest.h>

#include <string>

#include "base/process.hpp"

namespace nuvex::base {
namespace {

ProcessSpec sh(std::string script, std::optional<std::string> input) {
  ProcessSpec spec{.program = "sh", .args = {"-c", std::move(script)}};
  spec.stdin_data = std::move(input);
  return spec;
}

TEST(ProcessStdinTest, InputIsFedWhileOutputDrains) {
  const std::string input(3 << 20, 'a');
  auto out = run_process(sh("cat", input));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->stdin_delivered);
  EXPECT_EQ(out->stdout_data.size(), input.size());
}

TEST(ProcessStdinTest, DeliveryIsReportedAsItWent) {
  struct Case {
    const char* script;
    std::optional<std::string> input;
    bool delivered;
    const char* out;
  };
  const Case cases[] = {
      {"wc -c", std::string("abc"), true, "3\n"},
      {"wc -c", std::string(), true, "0\n"},
      // Without input the child reads /dev/null, as before.
      {"wc -c", std::nullopt, true, "0\n"},
      {"exec 0<&-; sleep 0.1", std::string(1 << 20, 'x'), false, ""},
      {"exit 0", std::string(1 << 20, 'x'), false, ""},
  };
  for (const auto& c : cases) {
    auto out = run_process(sh(c.script, c.input));
    ASSERT_TRUE(out) << c.script;
    EXPECT_EQ(out->stdin_delivered, c.delivered) << c.script;
    EXPECT_EQ(out->stdout_data, c.out) << c.script;
  }
}

}  // namespace
}  // namespace nuvex::base
