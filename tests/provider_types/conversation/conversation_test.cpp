#include "provider_types/conversation/conversation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/record.hpp"
#include "provider_types/conversation/conversation_fixtures.hpp"

namespace nuvex::conversation {
namespace {

using namespace fixtures;

const std::vector<Role> kAssistantOnly = {Role::Assistant};

Message chunk(Role role, std::initializer_list<MessageContentBlock> blocks, std::optional<std::string> id = "r1") {
  return msg(role, blocks, std::move(id));
}

InferenceMetadata inference(std::string model) {
  InferenceMetadata i;
  i.provider = "p";
  i.requested_model = std::move(model);
  return i;
}

Message metadata_only(Role role, std::optional<std::string> id, std::optional<InferenceMetadata> inf, bool limit) {
  Message m = msg(role, {}, std::move(id));
  m.metadata.inference = std::move(inf);
  m.metadata.output_token_limit_reached = limit;
  return m;
}

TEST(ConversationPush, FoldsOrAppendsContent) {
  struct Case {
    const char* name;
    std::vector<Message> start;
    std::vector<Message> pushes;
    std::string expected;
  };
  const Role A = Role::Assistant;
  const std::vector<Case> cases = {
      {"text chunks join", {chunk(A, {text("Say ")})}, {chunk(A, {text("Hel")}), chunk(A, {text("lo")})},
       "a[Say Hello]"},
      {"first push of an id", {}, {chunk(A, {text("x")})}, "a[x]"},
      {"several blocks are appended, then a text chunk follows the last one",
       {chunk(A, {text("x")})},
       {chunk(A, {text("y"), req("t1")}), chunk(A, {text("z")})},
       "a[x,y,req:t1,z]"},
      {"text of another audience stays apart, the same audience joins",
       {chunk(A, {text("x")})},
       {chunk(A, {text("y", kAssistantOnly)}), chunk(A, {text("z", kAssistantOnly)})},
       "a[x,yz]"},
      {"empty audience differs from none", {chunk(A, {text("x")})}, {chunk(A, {text("y", std::vector<Role>{})})},
       "a[x,y]"},
      {"thinking joins while unsigned, the signature arrives last",
       {chunk(A, {think("a", "")})},
       {chunk(A, {think("b", "")}), chunk(A, {think("", "sig")})},
       "a[think:ab/sig]"},
      {"thinking with the same signature joins", {chunk(A, {think("a", "s")})}, {chunk(A, {think("b", "s")})},
       "a[think:ab/s]"},
      {"thinking with another signature stays apart", {chunk(A, {think("a", "s")})}, {chunk(A, {think("b", "t")})},
       "a[think:a/s,think:b/t]"},
      {"thinking after text stays apart", {chunk(A, {text("x")})}, {chunk(A, {think("b", "")})},
       "a[x,think:b/]"},
      {"text after a tool request stays apart", {chunk(A, {req("t1")})}, {chunk(A, {text("x")})},
       "a[req:t1,x]"},
      {"the other role with the same id still folds", {chunk(A, {text("x")})}, {chunk(Role::User, {text("y")})},
       "a[xy]"},
      {"no id appends", {chunk(A, {text("x")})}, {chunk(A, {text("y")}, std::nullopt)}, "a[x] a[y]"},
      {"last message without id appends", {chunk(A, {text("x")}, std::nullopt)}, {chunk(A, {text("y")})},
       "a[x] a[y]"},
      {"an id that only an earlier message has appends",
       {chunk(A, {text("x")}), chunk(A, {text("y")}, "r2")},
       {chunk(A, {text("z")})},
       "a[x] a[y] a[z]"},
      {"an empty message with the last id changes nothing", {chunk(A, {text("x")})}, {chunk(A, {})}, "a[x]"},
      {"an empty message with another id is appended", {chunk(A, {text("x")})}, {chunk(A, {}, "r2")},
       "a[x] a[]"},
      {"a chunk onto an empty message of its id is appended as is", {chunk(A, {})}, {chunk(A, {text("x")})},
       "a[x]"},
  };
  for (const auto& c : cases) {
    Conversation conversation{c.start};
    for (const auto& m : c.pushes) conversation.push(m);
    EXPECT_EQ(render(conversation.messages()), c.expected) << c.name;
  }
}

TEST(ConversationPush, FoldingKeepsTheFirstMessageApartFromInferenceAndLimit) {
  Message first = chunk(Role::Assistant, {text("a")});
  first.created = 10;
  first.metadata.inference = inference("old");
  Conversation conversation{{first}};

  Message next = chunk(Role::User, {text("b")});
  next.created = 20;
  next.metadata.output_token_limit_reached = true;
  next.metadata.user_visible = false;
  next.metadata.steer = true;
  next.metadata.usage.emplace().input_tokens = 5;
  conversation.push(next);

  ASSERT_EQ(conversation.size(), 1u);
  const Message& m = conversation.messages()[0];
  EXPECT_EQ(m.role, Role::Assistant);
  EXPECT_EQ(m.created, 10);
  EXPECT_EQ(m.metadata.inference, inference("old"));
  EXPECT_TRUE(m.metadata.output_token_limit_reached);
  EXPECT_TRUE(m.metadata.user_visible);
  EXPECT_FALSE(m.metadata.steer);
  EXPECT_FALSE(m.metadata.usage);

  Message last = chunk(Role::Assistant, {text("c")});
  last.metadata.inference = inference("new");
  conversation.push(last);
  EXPECT_EQ(conversation.messages()[0].metadata.inference, inference("new"));
  // The flag never goes back to false.
  EXPECT_TRUE(conversation.messages()[0].metadata.output_token_limit_reached);
}

TEST(ConversationPush, InferenceOnlyAttachesToLatestUserVisibleMessageOfItsRole) {
  Message shown = chunk(Role::Assistant, {text("a")}, "r1");
  Message not_shown = chunk(Role::Assistant, {text("b")}, "r2");
  not_shown.metadata.user_visible = false;
  Conversation conversation{{shown, not_shown, user({text("q")})}};

  conversation.push(metadata_only(Role::Assistant, "elsewhere", inference("m"), false));

  ASSERT_EQ(conversation.size(), 3u);
  EXPECT_EQ(conversation.messages()[0].metadata.inference, inference("m"));
  EXPECT_FALSE(conversation.messages()[1].metadata.inference);
  EXPECT_FALSE(conversation.messages()[2].metadata.inference);
}

TEST(ConversationPush, InferenceOnlyWithoutTargetIsDropped) {
  Conversation conversation{{user({text("q")})}};
  conversation.push(metadata_only(Role::Assistant, std::nullopt, inference("m"), false));
  EXPECT_EQ(conversation, Conversation{{user({text("q")})}});

  Conversation empty;
  empty.push(metadata_only(Role::Assistant, "r1", inference("m"), false));
  EXPECT_TRUE(empty.empty());
}

TEST(ConversationPush, LimitWithMatchingIdMarksThatMessage) {
  Message target = chunk(Role::Assistant, {text("a")}, "r1");
  Conversation conversation{{target, chunk(Role::Assistant, {text("b")}, "r2")}};

  conversation.push(metadata_only(Role::Assistant, "r1", inference("m"), true));

  ASSERT_EQ(conversation.size(), 2u);
  EXPECT_TRUE(conversation.messages()[0].metadata.output_token_limit_reached);
  EXPECT_EQ(conversation.messages()[0].metadata.inference, inference("m"));
  EXPECT_FALSE(conversation.messages()[1].metadata.output_token_limit_reached);
}

TEST(ConversationPush, LimitWithoutMatchBecomesAMessageOnlyTheUserSees) {
  struct Case {
    const char* name;
    std::optional<std::string> id;
    Role role;
  };
  const std::vector<Case> cases = {
      {"no id", std::nullopt, Role::Assistant},
      {"unknown id", "r9", Role::Assistant},
      {"the id belongs to the other role", "r1", Role::User},
  };
  for (const auto& c : cases) {
    Conversation conversation{{chunk(Role::Assistant, {text("a")}, "r1")}};
    Message limit = metadata_only(c.role, c.id, inference("m"), true);
    limit.metadata.user_visible = false;
    limit.metadata.agent_visible = true;
    conversation.push(limit);

    ASSERT_EQ(conversation.size(), 2u) << c.name;
    const Message& added = conversation.messages()[1];
    EXPECT_TRUE(added.content.empty()) << c.name;
    EXPECT_TRUE(added.metadata.user_visible) << c.name;
    EXPECT_FALSE(added.metadata.agent_visible) << c.name;
    EXPECT_TRUE(added.metadata.output_token_limit_reached) << c.name;
    EXPECT_EQ(added.metadata.inference, inference("m")) << c.name;
    EXPECT_FALSE(conversation.messages()[0].metadata.output_token_limit_reached) << c.name;
  }
}

TEST(ConversationPush, LimitSkipsMessagesTheUserDoesNotSee) {
  Message hidden_from_user = chunk(Role::Assistant, {text("a")}, "r1");
  hidden_from_user.metadata.user_visible = false;
  Conversation conversation{{hidden_from_user}};
  conversation.push(metadata_only(Role::Assistant, "r1", std::nullopt, true));
  ASSERT_EQ(conversation.size(), 2u);
  EXPECT_FALSE(conversation.messages()[0].metadata.output_token_limit_reached);
}

TEST(ConversationList, TruncateAndClear) {
  const Conversation three{{user({text("a")}), assistant({text("b")}), user({text("c")})}};
  Conversation c = three;
  c.truncate(3);
  EXPECT_EQ(c, three);
  c.truncate(7);
  EXPECT_EQ(c, three);
  c.truncate(1);
  EXPECT_EQ(render(c.messages()), "u[a]");
  c.truncate(0);
  EXPECT_TRUE(c.empty());

  c = three;
  c.clear();
  EXPECT_TRUE(c.empty());
}

TEST(ConversationList, VisibleViews) {
  Message not_for_user = user({text("model only")});
  not_for_user.metadata.user_visible = false;
  Message not_for_model = assistant({text("user only")});
  not_for_model.metadata.agent_visible = false;
  const Conversation conversation{{
      user({text("Hello "), text("world")}),
      user({text("nobody", std::vector<Role>{})}),
      assistant({think("why", "s")}),
      not_for_user,
      not_for_model,
      assistant({text("for the model", kAssistantOnly), text("!")}),
  }};

  EXPECT_EQ(render(conversation.user_visible_messages()), "u[Hello world] a[think:why/s] a[user only]~ a[!]");

  EXPECT_EQ(render(conversation.agent_visible_messages()),
            "u[Hello ,world] a[think:why/s] u[model only] a[for the model,!]");
}

TEST(ConversationJson, RoundTripsWithoutFolding) {
  const Conversation conversation{{chunk(Role::Assistant, {text("a")}), chunk(Role::Assistant, {text("b")})}};
  const std::string written = base::write_compact(conversation);
  EXPECT_TRUE(written.starts_with("[{\"id\":\"r1\",\"role\":\"assistant\""));

  auto read = base::read_json_text<Conversation>(written);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, conversation);
  EXPECT_EQ(base::write_compact(Conversation{}), "[]");
}

TEST(ConversationJson, RefusesAnythingButAnArray) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "invalid type: map, expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
      {"\"x\"", "invalid type: string \"x\", expected a sequence"},
      {"3", "invalid type: integer `3`, expected a sequence"},
  };
  for (const auto& [text, error] : cases) {
    auto read = base::read_json_text<Conversation>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().message(), error) << text;
  }
}

TEST(ConversationJson, OneBadMessageFailsTheWholeList) {
  const std::string good = R"({"role":"user","created":0,"content":[],"metadata":{"userVisible":true,"agentVisible":true}})";
  auto read = base::read_json_text<Conversation>("[" + good + R"(,{"role":"user"}])");
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().full_message().find("created"), std::string::npos) << read.error().full_message();
}

// Copies of a shared conversation hold one list until one of them changes;
// every change, by any mutator, stays in the copy that made it.
TEST(ConversationSharing, CopiesShareUntilOneChangesAndNoChangeReachesAnother) {
  const auto text = [](std::string t) { return Message::user().with_text(std::move(t)); };
  const auto texts = [](const Conversation& c) {
    std::vector<std::string> out;
    for (const auto& m : c) out.push_back(m.as_concat_text());
    return out;
  };
  struct Case {
    const char* name;
    void (*change)(Conversation&);
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"push", [](Conversation& c) { c.push(Message::user().with_text("c")); }, {"a", "b", "c"}},
      {"truncate", [](Conversation& c) { c.truncate(1); }, {"a"}},
      {"clear", [](Conversation& c) { c.clear(); }, {}},
      {"replace_at", [](Conversation& c) { c.replace_at(0, Message::user().with_text("z")); }, {"z", "b"}},
      {"messages()", [](Conversation& c) { c.messages().pop_back(); }, {"a"}},
      {"assign", [](Conversation& c) { c = Conversation({Message::user().with_text("q")}); }, {"q"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Conversation original = Conversation::shared({text("a"), text("b")});
    Conversation copy = original;
    EXPECT_TRUE(copy.shares_messages_with(original));
    c.change(copy);
    EXPECT_EQ(texts(copy), c.after);
    EXPECT_EQ(texts(original), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(copy.shares_messages_with(original));
  }
}

TEST(ConversationSharing, AListHandedOutForChangeIsNeverSharedAgain) {
  Conversation shared = Conversation::shared({Message::user().with_text("a")});
  auto& list = shared.messages();
  const Conversation later = shared;
  EXPECT_FALSE(later.shares_messages_with(shared));
  // Written through the reference taken earlier: the later copy keeps its own.
  list.push_back(Message::user().with_text("b"));
  EXPECT_EQ(shared.size(), 2u);
  EXPECT_EQ(later.size(), 1u);

  // An ordinary conversation takes an assignment in place, as a vector does,
  // so the reference stays the conversation's own list.
  shared = Conversation::shared({Message::user().with_text("x"), Message::user().with_text("y")});
  EXPECT_EQ(&list, &shared.messages());
  EXPECT_EQ(list.size(), 2u);

  // Ordinary conversations copy deep, as they always did.
  const Conversation plain({Message::user().with_text("p")});
  const Conversation plain_copy = plain;
  EXPECT_FALSE(plain_copy.shares_messages_with(plain));
  EXPECT_EQ(plain_copy, plain);
}

TEST(ConversationSharing, MovingOutOfASharedCopyLeavesTheOthersWhole) {
  const Conversation original = Conversation::shared({Message::user().with_text("a")});
  Conversation copy = original;
  auto moved = std::move(copy).into_messages();
  ASSERT_EQ(moved.size(), 1u);
  ASSERT_EQ(original.size(), 1u);
  EXPECT_EQ(original.messages()[0].as_concat_text(), "a");
  // The last holder's list is moved, not copied.
  Conversation only = Conversation::shared({Message::user().with_text("c")});
  const Message* element = &std::as_const(only).messages()[0];
  auto out = std::move(only).into_messages();
  EXPECT_EQ(&out[0], element);
}

}  // namespace
}  // namespace nuvex::conversation
