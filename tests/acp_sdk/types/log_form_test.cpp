#include "acp_sdk/types/log_form.hpp"

#include <gtest/gtest.h>

namespace nuvex::acp_sdk {
namespace {

TEST(AcpLogForm, HidesEnvironmentValuesAndCredentialHeaders) {
  auto request = base::read_json_text<LoadSessionRequest>(R"({"sessionId":"s","cwd":"/w","mcpServers":[
      {"name":"local","command":"mcp","args":["--token","visible-arg"],"env":[{"name":"PATH","value":"/bin"},{"name":"API_KEY","value":"k1"}]},
      {"type":"http","name":"web","url":"https://h","headers":[
        {"name":"authorization","value":"Bearer b"},{"name":"Cookie","value":"c"},{"name":"X-Api-Key","value":"k"},
        {"name":"X-Auth-Token","value":"t"},{"name":"Client-Secret","value":"s"},{"name":"Accept","value":"text/plain"}]}]})");
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_EQ(
      base::to_compact(log_form(*request)),
      R"({"mcpServers":[{"name":"local","command":"mcp","args":["--token","visible-arg"],"env":[{"name":"PATH","value":"***"},{"name":"API_KEY","value":"***"}]},)"
      R"({"type":"http","name":"web","url":"https://h","headers":[{"name":"authorization","value":"***"},{"name":"Cookie","value":"***"},)"
      R"({"name":"X-Api-Key","value":"***"},{"name":"X-Auth-Token","value":"***"},{"name":"Client-Secret","value":"***"},)"
      R"({"name":"Accept","value":"text/plain"}]}],"cwd":"/w","sessionId":"s"})");
  // The record itself keeps its values.
  EXPECT_EQ(std::get<McpServerStdio>(request->mcp_servers[0]).env[1].value, "k1");
}

TEST(AcpLogForm, LeavesRequestsWithoutServersAlone) {
  ForkSessionRequest fork{"s", "/w", {}, {}, std::nullopt, std::nullopt};
  EXPECT_EQ(base::to_compact(log_form(fork)), R"({"sessionId":"s","cwd":"/w"})");
}

}  // namespace
}  // namespace nuvex::acp_sdk
