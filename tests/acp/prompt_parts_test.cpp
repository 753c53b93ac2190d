// The pieces of a prompt turn that need no running turn: prompt content,
// the engine switch, prompt errors, permission answers and the desktop
// bridge's cancel.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "acp/turn/cancel.hpp"
#include "acp/turn/forward.hpp"
#include "acp/turn/permission.hpp"
#include "acp/turn/prompt.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::acp {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::ScopedEnv;

acp_sdk::ResourceLink link(std::string uri, std::string name = "n") {
  acp_sdk::ResourceLink l;
  l.uri = std::move(uri);
  l.name = std::move(name);
  return l;
}

std::string not_inlined(const std::string& uri) {
  return "\n\n--- Resource link (not inlined) ---\n{\"name\":\"n\",\"uri\":\"" + uri + "\"}\n---";
}

TEST(PromptContent, FileLinksAreInlinedOnlyWhenSmallRegularAndText) {
  fakes::TempDir dir;
  const fs::path text = dir.path() / "a b.txt";
  std::ofstream(text) << "hello\n";
  const fs::path binary = dir.path() / "bin";
  std::ofstream(binary, std::ios::binary) << std::string("\xff\xfe", 2);
  const fs::path big = dir.path() / "big";
  {
    std::ofstream out(big, std::ios::binary);
    out << std::string(kMaxInlinedFileBytes + 1, 'x');
  }
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  EXPECT_EQ(resource_link_text(link("file://" + dir.path().string() + "/a%20b.txt")),
            "\n\n# " + text.string() + "\n```\nhello\n\n```");
  for (const std::string& uri : {"file://" + binary.string(), "file://" + big.string(), "file://" + fifo.string(),
                                 "file://" + (dir.path() / "missing").string(), "file://" + dir.path().string(),
                                 std::string("https://x.test/a"), std::string("not a url")}) {
    // A FIFO with no writer would block a plain open for ever.
    EXPECT_EQ(resource_link_text(link(uri)), not_inlined(uri)) << uri;
  }
}

TEST(PromptContent, BlocksBecomeOneSanitisedUserMessage) {
  acp_sdk::TextContent text;
  text.text = "hi\xf3\xa0\x80\x81there";  // a Unicode tag character inside
  text.annotations = acp_sdk::Annotations{std::vector<acp_sdk::Role>{acp_sdk::Role::User}, "2020", 0.5, std::nullopt};
  const auto converted = annotated_prompt_text(text.text, text.annotations);
  EXPECT_EQ(converted.text, "hithere");
  ASSERT_TRUE(converted.annotations);
  EXPECT_EQ(converted.annotations->audience, std::vector<mcp::Role>{mcp::Role::User});
  EXPECT_FALSE(converted.annotations->priority);
  EXPECT_FALSE(annotated_prompt_text("x", std::nullopt).annotations);
}

TEST(PromptErrors, OnlyErrorsAndCreditNoticesEndAPrompt) {
  using conversation::MessageErrorKind;
  using conversation::SystemNotificationType;
  auto error = [](MessageErrorKind kind) {
    return conversation::MessageContentBlock(conversation::ErrorContent{kind, "boom"});
  };
  auto notice = [](SystemNotificationType type, std::optional<Json> data) {
    return conversation::MessageContentBlock(conversation::SystemNotificationContent{type, "top up", std::move(data)});
  };
  const struct {
    conversation::MessageContentBlock block;
    std::optional<Json> expected;
  } cases[] = {
      {error(MessageErrorKind::Authentication),
       Json{{"code", -32000},
            {"message", "Authentication required"},
            {"data", Json{{"reason", "authentication_error"}, {"message", "boom"}}}}},
      {error(MessageErrorKind::CreditsExhausted),
       Json{{"code", -32603}, {"message", "boom"}, {"data", Json{{"reason", "credits_exhausted"}}}}},
      {error(MessageErrorKind::ContextLengthExceeded),
       Json{{"code", -32603}, {"message", "boom"}, {"data", Json{{"reason", "provider_error"}}}}},
      {notice(SystemNotificationType::CreditsExhausted, Json{{"top_up_url", "https://pay.test"}}),
       Json{{"code", -32603},
            {"message", "top up"},
            {"data", Json{{"reason", "credits_exhausted"}, {"url", "https://pay.test"}}}}},
      {notice(SystemNotificationType::CreditsExhausted, Json{{"top_up_url", 3}}),
       Json{{"code", -32603}, {"message", "top up"}, {"data", Json{{"reason", "credits_exhausted"}}}}},
      {notice(SystemNotificationType::InlineMessage, std::nullopt), std::nullopt},
      {conversation::MessageContentBlock::text("fine"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = prompt_error_from_message_content(c.block);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.block.display_text();
    if (got) {
      EXPECT_EQ(jsonrpc::to_json(*got), *c.expected);
    }
  }
}

TEST(PermissionAnswers, FourOptionsAndTheirPermissions) {
  Json options = Json::array();
  for (const auto& o : permission_options()) options.push_back(acp_sdk::to_json(o));
  EXPECT_EQ(base::to_compact(options),
            R"([{"optionId":"allow_always","name":"allow_always","kind":"allow_always"},)"
            R"({"optionId":"allow_once","name":"allow_once","kind":"allow_once"},)"
            R"({"optionId":"reject_once","name":"reject_once","kind":"reject_once"},)"
            R"({"optionId":"reject_always","name":"reject_always","kind":"reject_always"}])");
  using conversation::Permission;
  auto selected = [](std::string id) {
    return acp_sdk::RequestPermissionOutcome(acp_sdk::SelectedPermissionOutcome{std::move(id), std::nullopt});
  };
  const std::pair<acp_sdk::RequestPermissionOutcome, Permission> cases[] = {
      {selected("allow_always"), Permission::AlwaysAllow},
      {selected("allow_once"), Permission::AllowOnce},
      {selected("reject_once"), Permission::DenyOnce},
      {selected("reject_always"), Permission::AlwaysDeny},
      {selected("cancel"), Permission::Cancel},
      {selected("Allow_Once"), Permission::Cancel},
      {acp_sdk::PermissionCancelled{}, Permission::Cancel},
  };
  for (const auto& [outcome, permission] : cases)
    EXPECT_EQ(permission_for(permission_decision_from(outcome)), permission)
        << base::to_compact(acp_sdk::to_json(outcome));
}

TEST(BridgeCancel, OnlyAPlainLoopbackAddressWithAPortIsCalled) {
  const struct {
    const char* url;
    std::optional<std::string> expected;
  } cases[] = {
      {"http://127.0.0.1:4100", "http://127.0.0.1:4100/v1/cancel-session"},
      {"http://127.0.0.1:4100/base//", "http://127.0.0.1:4100/base/v1/cancel-session"},
      {"http://localhost:4100", std::nullopt},
      {"https://127.0.0.1:4100", std::nullopt},
      {"http://127.0.0.1", std::nullopt},
      {"http://127.0.0.1:80", std::nullopt},
      {"http://user@127.0.0.1:4100", std::nullopt},
      {"http://u:p@127.0.0.1:4100", std::nullopt},
      {"http://[::1]:4100", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge_cancel_url(c.url), c.expected) << c.url;
}

TEST(BridgeCancel, DesktopOnlyModePostsTheSessionWithTheToken) {
  fakes::RecordingServer bridge([](const auto&, auto& res, const auto&) { res.status = 500; });
  const std::string bridge_url = bridge.origin() + "/";
  ScopedEnv url("VELMORA_BRIDGE_URL", bridge_url.c_str());
  ScopedEnv token("VELMORA_BRIDGE_TOKEN", "tok");
  {
    ScopedEnv mode("VELMORA_VODEVER_ONLY", "true");
    cancel_desktop_bridge_session("s1");
  }
  EXPECT_TRUE(bridge.seen().empty());
  ScopedEnv mode("VELMORA_VODEVER_ONLY", "1");
  cancel_desktop_bridge_session("s1");
  auto seen = bridge.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/cancel-session");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].json, (Json{{"session_id", "s1"}}));
}

}  // namespace
}  // namespace nuvex::acp
