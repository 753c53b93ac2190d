#include "provider_types/conversation/fix.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider_types/conversation/conversation_fixtures.hpp"

namespace nuvex::conversation {
namespace {

using namespace fixtures;

struct FixCase {
  const char* name;
  Messages input;
  std::string expected;
  Issues issues;
};

void run_cases(const std::vector<FixCase>& cases, PassResult (*fix)(Messages)) {
  for (const auto& c : cases) {
    auto [out, issues] = fix(c.input);
    EXPECT_EQ(render(out), c.expected) << c.name;
    EXPECT_EQ(issues, c.issues) << c.name;
  }
}

Message with_flags(Message m, bool user_visible, bool turn_context = false) {
  m.metadata.user_visible = user_visible;
  m.metadata.turn_context = turn_context;
  return m;
}

TEST(FixMessages, WholeRepair) {
  const std::vector<FixCase> cases = {
      {"empty list gets the placeholder", {}, "u[Hello]", {"Added placeholder user message to empty conversation"}},
      {"a lone assistant message is replaced by the placeholder",
       {assistant({text("hi")})},
       "u[Hello]",
       {"Removed leading assistant message", "Added placeholder user message to empty conversation"}},
      {"consecutive user texts merge without joining texts",
       {user({text("a")}), user({text("b")})},
       "u[a,b]",
       {"Merged consecutive user messages"}},
      {"a paired call is left alone",
       {user({text("q")}), assistant({req("t1")}), user({resp("t1")})},
       "u[q] a[req:t1] u[resp:t1]",
       {}},
      {"a tool result and a following user text stay apart",
       {user({text("q")}), assistant({req("t1")}), user({resp("t1")}), user({text("next")})},
       "u[q] a[req:t1] u[resp:t1] u[next]",
       {}},
      {"an unanswered request goes with its emptied message",
       {user({text("q")}), assistant({req("t1")}), user({text("next")})},
       "u[q,next]",
       {"Removed orphaned tool request 't1'", "Removed empty message", "Merged consecutive user messages"}},
      {"a result before its request takes both away",
       {user({resp("t1")}), assistant({text("a"), req("t1")}), user({text("ok")})},
       "u[ok]",
       {"Removed orphaned tool response 't1'", "Removed orphaned tool request 't1'", "Removed empty message",
        "Removed leading assistant message"}},
      {"a second result for one request is orphaned",
       {user({text("q")}), assistant({req("t1")}), user({resp("t1")}), user({resp("t1")})},
       "u[q] a[req:t1] u[resp:t1]",
       {"Removed orphaned tool response 't1'", "Removed empty message"}},
      {"three assistant messages that the user sees differently",
       {with_flags(assistant({text("a")}), true), with_flags(assistant({text("b")}), false),
        with_flags(assistant({text("c")}), true)},
       "a[b]",
       {"Removed leading assistant message", "Removed trailing assistant message"}},
      {"trailing assistant message goes",
       {user({text("q")}), assistant({text("a")})},
       "u[q]",
       {"Removed trailing assistant message"}},
      {"passes report in their order",
       {user({text("q")}), assistant({text("a "), text("b ")}), user({text("")}), assistant({text("c")}),
        user({text("d")})},
       "u[q] a[a b,c] u[d]",
       {"Merged text content", "Trimmed trailing whitespace from assistant message", "Removed empty message",
        "Merged consecutive assistant messages"}},
  };
  run_cases(cases, fix_messages);
}

TEST(FixMessages, MergeAndTrimApplyToAssistantTextOnly) {
  const std::vector<Role> assistant_only = {Role::Assistant};
  const std::vector<FixCase> merge_cases = {
      {"adjacent texts join",
       {assistant({text("a"), text("b"), req("t"), text("c"), text("d")})},
       "a[ab,req:t,cd]",
       {"Merged text content"}},
      {"one issue per message", {assistant({text("a"), text("b")}), assistant({text("c"), text("d")})},
       "a[ab] a[cd]", {"Merged text content", "Merged text content"}},
      {"other audience stays apart", {assistant({text("a"), text("b", assistant_only), text("c", assistant_only)})},
       "a[a,bc]", {"Merged text content"}},
      {"user messages untouched", {user({text("a"), text("b")})}, "u[a,b]", {}},
  };
  run_cases(merge_cases, merge_text_content_items);

  const std::vector<FixCase> trim_cases = {
      {"spaces and line feed", {assistant({text("done  \n")})}, "a[done]",
       {"Trimmed trailing whitespace from assistant message"}},
      {"one issue per block", {assistant({text("a "), req("t"), text("b\t")})}, "a[a,req:t,b]",
       {"Trimmed trailing whitespace from assistant message", "Trimmed trailing whitespace from assistant message"}},
      {"Unicode white space", {assistant({text("a\u00A0\u3000\u2029\u0085")})}, "a[a]",
       {"Trimmed trailing whitespace from assistant message"}},
      {"zero width space is not white space", {assistant({text("a\u200B")})}, "a[a\u200B]", {}},
      {"leading white space stays", {assistant({text("  a")})}, "a[  a]", {}},
      {"white space only becomes empty", {assistant({text(" \n")})}, "a[]",
       {"Trimmed trailing whitespace from assistant message"}},
      {"empty text untouched", {assistant({text("")})}, "a[]", {}},
      {"user messages untouched", {user({text("a ")})}, "u[a ]", {}},
  };
  run_cases(trim_cases, trim_assistant_text_whitespace);
}

TEST(FixMessages, RemoveEmptyMessages) {
  const std::vector<FixCase> cases = {
      {"no blocks or only empty texts",
       {user({}), assistant({text(""), text("")}), user({text("x")}), assistant({text(""), think("", "")})},
       "u[x] a[,think:/]",
       {"Removed empty message", "Removed empty message"}},
  };
  run_cases(cases, remove_empty_messages);
}

TEST(FixMessages, EmptyToolResultsGetAPlaceholder) {
  mcp::AudioContent audio;
  audio.data = "AAAA";
  audio.mime_type = "audio/wav";
  mcp::ResourceLink link;
  link.uri = "file:///a";
  link.name = "a";
  mcp::ImageContent image;
  image.data = "AAAA";
  image.mime_type = "image/png";
  mcp::TextResourceContents text_resource;
  text_resource.uri = "file:///a";
  text_resource.text = "hi";
  mcp::EmbeddedResource resource;
  resource.resource = text_resource;
  mcp::EmbeddedResource empty_resource;
  text_resource.text = "\U000E0041";  // renders as nothing once tag characters are removed
  empty_resource.resource = text_resource;
  struct Case {
    const char* name;
    std::vector<mcp::Content> items;
    bool gets_placeholder;
  };
  const std::vector<Case> cases = {
      {"no items", {}, true},
      {"empty text", {text_item("")}, true},
      {"audio only", {audio}, true},
      {"resource link only", {link}, true},
      {"text", {text_item("x")}, false},
      {"image", {image}, false},
      {"embedded text resource", {resource}, false},
      {"embedded resource rendering as no text", {empty_resource}, true},
      {"audio then text", {audio, text_item("x")}, false},
  };
  for (const auto& c : cases) {
    auto [out, issues] = fix_empty_tool_results({assistant({req("t1")}), user({resp_items("t1", c.items)})});
    const auto& result = out[1].content[0].as<ToolResponse>()->tool_result;
    ASSERT_TRUE(result) << c.name;
    auto expected = c.items;
    if (c.gets_placeholder) expected.push_back(text_item("(empty result)"));
    EXPECT_EQ(result->content, expected) << c.name;
    EXPECT_EQ(issues, c.gets_placeholder ? Issues{"Added placeholder to empty tool result 't1'"} : Issues{})
        << c.name;
  }

  mcp::ErrorData failure;
  failure.code = -1;
  failure.message = "boom";
  const MessageContentBlock error = resp_result("t2", std::unexpected(failure));
  auto [out, issues] = fix_empty_tool_results({user({error})});
  EXPECT_EQ(out[0].content[0], error);
  EXPECT_TRUE(issues.empty());
}

TEST(FixMessages, ToolCallingRemovesWhatCannotPair) {
  const std::vector<FixCase> cases = {
      {"tool response inside an assistant message",
       {user({text("q")}), assistant({text("a"), resp("t1")})},
       "u[q] a[a]",
       {"Removed tool response 't1' from assistant message"}},
      {"assistant-only blocks inside a user message",
       {user({think("x", "s"), redacted("r"), req("t1"), confirm("c1"), text("q")})},
       "u[q]",
       {"Removed thinking content from user message", "Removed thinking content from user message",
        "Removed tool request 't1' from user message", "Removed tool confirmation request 'c1' from user message"}},
      {"every request of an unanswered id goes",
       {user({text("q")}), assistant({req("t1"), req("t2")}), assistant({req("t1")}), user({resp("t2")})},
       "u[q] a[req:t2] u[resp:t2]",
       {"Removed orphaned tool request 't1'", "Removed orphaned tool request 't1'", "Removed empty message"}},
      {"a response answers one request of an id",
       {assistant({req("t1")}), assistant({req("t1")}), user({resp("t1")})},
       "a[req:t1] a[req:t1] u[resp:t1]",
       {}},
      {"of two responses in one message the second is orphaned",
       {assistant({req("t1")}), user({resp("t1"), resp("t1")})},
       "a[req:t1] u[resp:t1]",
       {"Removed orphaned tool response 't1'"}},
  };
  run_cases(cases, fix_tool_calling);
}

TEST(FixMessages, MergeConsecutiveNeedsTheSameEffectiveRoleAndFlags) {
  const std::vector<FixCase> cases = {
      {"tool results merge",
       {user({resp("t1")}), user({resp("t2")})},
       "u[resp:t1,resp:t2]",
       {"Merged consecutive tool messages"}},
      {"assistant messages merge", {assistant({text("a")}), assistant({text("b")})}, "a[a,b]",
       {"Merged consecutive assistant messages"}},
      {"tool and user differ", {user({resp("t1")}), user({text("q")})}, "u[resp:t1] u[q]", {}},
      {"user visibility differs",
       {with_flags(user({text("a")}), true), with_flags(user({text("b")}), false)},
       "u[a] u[b]",
       {}},
      {"turn context differs",
       {with_flags(user({text("a")}), true, true), with_flags(user({text("b")}), true, false)},
       "u[a] u[b]",
       {}},
      {"three in a row", {user({text("a")}), user({text("b")}), user({text("c")})}, "u[a,b,c]",
       {"Merged consecutive user messages", "Merged consecutive user messages"}},
  };
  run_cases(cases, merge_consecutive_messages);

  auto merged = merge_consecutive_messages_for_request(
      {with_flags(user({text("a")}), true, true), with_flags(user({text("b")}), false), user({resp("t1")})});
  EXPECT_EQ(render(merged), "u[a,b] u[resp:t1]");
  // The merged message keeps the first message's metadata.
  EXPECT_TRUE(merged[0].metadata.turn_context);
}

TEST(FixMessages, DedupeSignedThinking) {
  const std::vector<FixCase> cases = {
      {"repeated signed thinking survives only first",
       {assistant({think("x", "s"), text("a")}), user({text("q")}), assistant({think("x", "s"), text("b")})},
       "a[think:x/s,a] u[q] a[b]",
       {"Removed duplicate signed thinking block"}},
      {"one issue per message, repeats within one message too",
       {assistant({redacted("r"), redacted("r"), think("x", "s"), think("x", "s")})},
       "a[red:r,think:x/s]",
       {"Removed duplicate signed thinking block"}},
      {"unsigned thinking is never deduplicated",
       {assistant({think("x", "")}), assistant({think("x", "")})},
       "a[think:x/] a[think:x/]",
       {}},
      {"kind, text and signature all count",
       {assistant({think("x", "s"), think("x", "t"), think("y", "s"), redacted("x")})},
       "a[think:x/s,think:x/t,think:y/s,red:x]",
       {}},
      {"user messages untouched", {user({think("x", "s")}), user({think("x", "s")})}, "u[think:x/s] u[think:x/s]",
       {}},
  };
  run_cases(cases, dedupe_signed_thinking);
}

TEST(FixMessages, PlaceholderMessage) {
  auto [out, issues] = populate_if_empty({});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].role, Role::User);
  EXPECT_FALSE(out[0].id);
  EXPECT_EQ(out[0].content, std::vector<MessageContentBlock>{text("Hello")});
  EXPECT_GT(out[0].created, 0);

  auto [kept, none] = populate_if_empty({user({text("q")})});
  EXPECT_EQ(render(kept), "u[q]");
  EXPECT_TRUE(none.empty());
}

TEST(EffectiveRole, FromRoleAndToolResponses) {
  EXPECT_EQ(effective_role(assistant({resp("t")})), EffectiveRole::Assistant);
  EXPECT_EQ(effective_role(user({text("q"), resp("t")})), EffectiveRole::Tool);
  EXPECT_EQ(effective_role(user({text("q"), req("t")})), EffectiveRole::User);
  EXPECT_EQ(effective_role(user({})), EffectiveRole::User);
  EXPECT_EQ(to_string(EffectiveRole::User), "user");
  EXPECT_EQ(to_string(EffectiveRole::Assistant), "assistant");
  EXPECT_EQ(to_string(EffectiveRole::Tool), "tool");
}

TEST(FixConversation, HiddenMessagesKeepTheirSlots) {
  struct Case {
    const char* name;
    Messages input;
    std::string expected;
    Issues issues;
  };
  const std::vector<Case> cases = {
      {"nothing to repair",
       {user({text("q")}), hidden(assistant({text("note")})), assistant({text("a")}), user({text("r")})},
       "u[q] a[note]~ a[a] u[r]",
       {}},
      {"repaired messages move up one visible slot, the last slot yields nothing",
       {assistant({text("lead")}), hidden(assistant({text("note")})), user({text("q")}), assistant({text("a")}),
        user({text("r")})},
       "u[q] a[note]~ a[a] u[r]",
       {"Removed leading assistant message"}},
      {"hidden messages do not separate visible ones",
       {user({text("a")}), hidden(user({text("n")})), user({text("b")})},
       "u[a,b] u[n]~",
       {"Merged consecutive user messages"}},
      {"hidden messages are not repaired",
       {hidden(assistant({text("x "), text("y")})), user({text("q")})},
       "a[x ,y]~ u[q]",
       {}},
      {"no visible message: the placeholder has no slot",
       {hidden(assistant({text("note")}))},
       "a[note]~",
       {"Added placeholder user message to empty conversation"}},
      {"empty conversation stays empty", {}, "", {"Added placeholder user message to empty conversation"}},
  };
  for (const auto& c : cases) {
    auto [out, issues] = fix_conversation(Conversation{c.input});
    EXPECT_EQ(render(out.messages()), c.expected) << c.name;
    EXPECT_EQ(issues, c.issues) << c.name;
  }
}

TEST(FixConversation, AllVisibleRemovedYieldsThePlaceholderInTheFirstSlot) {
  auto [out, issues] = fix_conversation(Conversation{{assistant({text("a")}), hidden(user({text("n")}))}});
  EXPECT_EQ(render(out.messages()), "u[Hello] u[n]~");
  EXPECT_EQ(issues, (Issues{"Removed leading assistant message", "Added placeholder user message to empty conversation"}));
}

TEST(DebugConversationFix, Layout) {
  const Messages before = {user({text("q")}), assistant({text("a")})};
  const Messages after = {user({text("q")})};
  const std::string equals(30, '=');

  const std::string none = debug_conversation_fix(before, before, {});
  EXPECT_NE(none.find("\nISSUES FOUND:\n  (none)\n\nAFTER:\n"), std::string::npos) << none;

  const std::string report = debug_conversation_fix(before, after, {"Removed trailing assistant message"});
  const std::string expected = "=== CONVERSATION FIX DEBUG ===\n\nBEFORE:\n  [0] " + before[0].debug_string() +
                               "\n  [1] " + before[1].debug_string() +
                               "\n\nISSUES FOUND:\n  - Removed trailing assistant message\n\nAFTER:\n  [0] " +
                               after[0].debug_string() + "\n\n" + equals + "\n";
  EXPECT_EQ(report, expected);
}

}  // namespace
}  // namespace nuvex::conversation
