#include "core/agents/mcp_client/request_context.hpp"

#include <gtest/gtest.h>

namespace nuvex::agents::mcp_client {
namespace {

using base::Json;

TEST(InjectSessionContext, ReplacesForeignContextKeysOfAnyCaseAndKeepsTheRestInOrder) {
  Json meta = Json::parse(R"({"b":1,"AGENT-SESSION-ID":"forged","a":2,"Agent-Working-Dir":"/x"})");
  Json out = inject_session_context_into_extensions(meta, "s1", std::string("/w"), std::string("call-1"));
  EXPECT_EQ(out.dump(),
            R"({"b":1,"a":2,"agent-session-id":"s1","agent-working-dir":"/w","agent-tool-call-request-id":"call-1"})");
}

TEST(InjectSessionContext, EmptyValuesAreLeftOutAndStillClearForeignKeys) {
  Json meta = Json::parse(R"({"agent-session-id":"forged","agent-tool-call-request-id":7})");
  EXPECT_EQ(inject_session_context_into_extensions(meta, "", std::string(""), std::nullopt).dump(), "{}");
}

TEST(InjectSessionContext, ByMethod) {
  struct Case {
    const char* method;
    const char* expected_meta;  // null: params untouched
  };
  const Case cases[] = {
      {"tools/call", R"({"agent-session-id":"s","agent-working-dir":"/w","agent-tool-call-request-id":"r"})"},
      {"tools/list", R"({"agent-session-id":"s","agent-working-dir":"/w"})"},
      {"resources/read", R"({"agent-session-id":"s","agent-working-dir":"/w"})"},
      {"prompts/get", R"({"agent-session-id":"s","agent-working-dir":"/w"})"},
      {"ping", nullptr},
      {"completion/complete", nullptr},
  };
  for (const auto& c : cases) {
    Json params = Json::object();
    inject_session_context_into_request(c.method, params, "s", std::string("/w"), std::string("r"));
    if (c.expected_meta) {
      EXPECT_EQ(params["_meta"].dump(), c.expected_meta) << c.method;
    } else {
      EXPECT_EQ(params.dump(), "{}") << c.method;
    }
  }
}

TEST(MetaValue, FirstKeyIgnoringCaseDecidesAndOnlyTextsCount) {
  Json meta = Json::parse(R"({"Agent-Session-Id":5,"agent-session-id":"later","x":"y"})");
  EXPECT_EQ(meta_value(meta, "agent-session-id"), std::nullopt);
  EXPECT_EQ(meta_value(meta, "X"), "y");
  EXPECT_EQ(meta_value(Json(), "x"), std::nullopt);
}

TEST(FanOutNotification, FullSubscriberKeepsItsPlaceClosedOneIsRemoved) {
  auto full = base::channel<mcp::ServerNotification>(1);
  auto closed = base::channel<mcp::ServerNotification>(1);
  auto open = base::channel<mcp::ServerNotification>(4);
  std::vector<base::Sender<mcp::ServerNotification>> subs{full.sender, closed.sender, open.sender};
  { auto gone = std::move(closed.receiver); }
  ASSERT_TRUE(full.sender.try_send({"first", {}}));

  fan_out_notification(subs, {"notifications/progress", Json{{"progress", 1}}});

  EXPECT_EQ(subs.size(), 2u);
  EXPECT_EQ(full.receiver.try_recv()->method, "first");
  EXPECT_FALSE(full.receiver.try_recv());
  EXPECT_EQ(open.receiver.try_recv()->params["progress"], 1);
}

TEST(WorkingDirRoots, AbsolutePathIsAFileUrlRelativeOneIsShownAsWritten) {
  EXPECT_EQ(working_dir_roots("/home/me/my project").dump(),
            R"({"roots":[{"uri":"file:///home/me/my%20project","name":"working_directory"}]})");
  EXPECT_EQ(working_dir_roots("rel/dir")["roots"][0]["uri"], "file://rel/dir");
}

}  // namespace
}  // namespace nuvex::agents::mcp_client
