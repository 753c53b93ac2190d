#include "core/turn/machine/pending_requests.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_ops_fixture.hpp"

namespace nuvex::turn::machine {
namespace {

using namespace testing_support;
using Kind = ToolDisposition::Kind;

struct DispositionCase {
  std::string name;
  std::vector<Message> after_request;  // what follows the request "r"
  std::optional<Json> meta;            // the request's `_meta`
  std::optional<ToolDisposition> expected;
};

// One request "r" (tool dev__shell) in every row.
TEST(PendingToolRequestsTest, DecidesEachRequestFromItsMarkAndTheAnswers) {
  const std::vector<DispositionCase> cases = {
      {"marked true", {}, Json{{"nuvex.executable", true}}, ToolDisposition::executable()},
      {"no mark", {}, std::nullopt, ToolDisposition::unapproved()},
      {"a mark that is no boolean", {}, Json{{"nuvex.executable", "true"}}, ToolDisposition::unapproved()},
      {"no mark, asked", {question("r")}, std::nullopt, std::nullopt},
      {"no mark, asked and answered",
       {question("r"), answer("r", Permission::AllowOnce)},
       std::nullopt,
       ToolDisposition::unapproved()},
      {"refused unasked", {}, Json{{"nuvex.executable", false}}, ToolDisposition::declined()},
      {"refused, asked", {question("r")}, Json{{"nuvex.executable", false}}, std::nullopt},
      {"refused, allowed once",
       {question("r"), answer("r", Permission::AllowOnce)},
       Json{{"nuvex.executable", false}},
       std::nullopt},
      {"refused, always allowed",
       {question("r"), answer("r", Permission::AlwaysAllow)},
       Json{{"nuvex.executable", false}},
       std::nullopt},
      {"refused, denied once",
       {question("r"), answer("r", Permission::DenyOnce)},
       Json{{"nuvex.executable", false}},
       ToolDisposition::declined()},
      {"refused, always denied",
       {question("r"), answer("r", Permission::AlwaysDeny)},
       Json{{"nuvex.executable", false}},
       ToolDisposition::declined()},
      {"refused, cancelled",
       {question("r"), answer("r", Permission::Cancel)},
       Json{{"nuvex.executable", false}},
       ToolDisposition::declined()},
      {"answered by a tool response",
       {Message::user().with_tool_response("r", mcp::CallToolResult{})},
       Json{{"nuvex.executable", true}},
       std::nullopt},
      {"run outside the agent", {}, Json{{"nuvex.external_dispatch", true}, {"nuvex.executable", true}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Message> messages = {
        kickoff(), Message::assistant().with_tool_request_with_metadata("r", call("dev__shell"), std::nullopt, c.meta)};
    messages.insert(messages.end(), c.after_request.begin(), c.after_request.end());
    const auto pending = pending_tool_requests(messages);
    if (!c.expected) {
      EXPECT_TRUE(pending.empty());
      continue;
    }
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].request.id, "r");
    EXPECT_EQ(pending[0].disposition, *c.expected);
  }
}

TEST(PendingToolRequestsTest, AnUnparsableCallIsInvalidWithItsErrorTextWhateverItsMark) {
  const mcp::ErrorData error{-32602, "expected value at line 1", std::nullopt};
  Message broken = Message::assistant().with_tool_request_with_metadata("b", std::unexpected(error), std::nullopt,
                                                                        Json{{"nuvex.executable", false}});
  const std::vector<Message> messages = {kickoff(), broken, request("ok", call("dev__shell"), true)};
  const auto pending = pending_tool_requests(messages);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].disposition, ToolDisposition::invalid(error.display()));
  EXPECT_EQ(pending[1].request.id, "ok");
}

TEST(PendingToolRequestsTest, OnlyAssistantRequestsCountAndOrderIsKept) {
  Message from_user = Message::user().with_tool_request_with_metadata("u", call("dev__shell"), std::nullopt,
                                                                      Json{{"nuvex.executable", true}});
  Message two = request("a", call("dev__shell"), true);
  two = std::move(two).with_tool_request_with_metadata("b", call("dev__read_file"), std::nullopt,
                                                       Json{{"nuvex.executable", false}});
  const std::vector<Message> messages = {kickoff(), from_user, two, request("c", call("x"), true)};
  const auto pending = pending_tool_requests(messages);
  std::vector<std::string> ids;
  for (const auto& p : pending) ids.push_back(p.request.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(pending[1].disposition, ToolDisposition::declined());
}

TEST(PendingToolRequestsTest, TheAdvertisedOnesAreThoseTheModelWasOffered) {
  const std::vector<Message> messages = {
      kickoff(),
      request("plain", call("dev__shell"), true),  // no notes: predates the note
      request("listed", call("dev__shell"), true, std::vector<std::string>{"dev__shell"}),
      request("unlisted", call("dev__shell"), true, std::vector<std::string>{"dev__read_file"}),
      request("empty", call("dev__shell"), true, std::vector<std::string>{}),
      unparsable("broken"),
  };
  std::vector<std::string> ids;
  for (const auto& p : pending_advertised_tool_requests(messages)) ids.push_back(p.request.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"plain", "listed", "broken"}));
  EXPECT_FALSE(request_was_advertised(messages, conversation::ToolRequest{"nowhere", call("dev__shell"), {}, {}}));
}

}  // namespace
}  // namespace nuvex::turn::machine
