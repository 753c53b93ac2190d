#include "core/agents/extension_manager/native_identity_client.hpp"

#include <gtest/gtest.h>

#include "fakes/mcp_http_fake.hpp"
#include "mcp_sdk/streamable_http/error.hpp"
#include "mcp_sdk/streamable_http/transport.hpp"

namespace nuvex::agents::extension_manager {
namespace {

using base::Json;

Json with_meta(Json meta) {
  return {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"_meta", std::move(meta)}}}};
}

TEST(NativeIdentityHeaders, OnlyTheMessagesMetaStringsBecomeIdentityHeaders) {
  const net::Headers handed_in = {{"X-Keep", "1"}, {"ACP-Session-Id", "a"}, {"agent-session-id", "stale"}};
  struct Case {
    const char* name;
    Json message;
    net::Headers expected;
  };
  const std::vector<Case> cases = {
      {"both strings",
       with_meta({{"agent-session-id", "s-1"}, {"agent-working-dir", "/tmp/é"}, {"agent-tool-call-request-id", "r"}}),
       {{"X-Keep", "1"}, {"agent-session-id", "s-1"}, {"agent-working-dir", "/tmp/é"}}},
      {"session id as a number", with_meta({{"agent-session-id", 5}}), {{"X-Keep", "1"}}},
      {"no params", {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, {{"X-Keep", "1"}}},
      {"tab allowed", with_meta({{"agent-working-dir", "a\tb"}}), {{"X-Keep", "1"}, {"agent-working-dir", "a\tb"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = native_identity_headers(c.message, handed_in);
    ASSERT_TRUE(headers);
    EXPECT_EQ(*headers, c.expected);
  }
  for (const Json& bad : {with_meta({{"agent-working-dir", "a\nb"}}), with_meta({{"agent-session-id", "x\x7f"}})})
    EXPECT_FALSE(native_identity_headers(bad, {}));
}

TEST(NativeIdentityClient, PostsCarryIdentityHeadersAndABadValueSendsNothing) {
  fakes::RecordingServer server([](const httplib::Request& req, httplib::Response& res, const auto&) {
    fakes::mcp_http::serve_classic(req, res, false);
  });
  auto t = mcp::streamable_http::transport(
      {.uri = server.url("/mcp"), .http = native_identity_client(mcp::streamable_http::plain_client({}))});
  ASSERT_TRUE(t->send(base::to_compact(with_meta({{"agent-session-id", "s-1"}}))));
  auto bad = t->send(base::to_compact(with_meta({{"agent-working-dir", "line\nfeed"}})));
  ASSERT_FALSE(bad);
  const auto* e = bad.error().find<mcp::StreamableHttpError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, mcp::StreamableHttpError::Kind::Io);
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("agent-session-id"), "s-1");
}

}  // namespace
}  // namespace nuvex::agents::extension_manager
