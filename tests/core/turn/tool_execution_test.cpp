#include "core/turn/tool_execution.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "base/channel.hpp"

namespace nuvex::turn {
namespace {

using base::Json;
using conversation::Message;
using conversation::ToolRequest;

mcp::CallToolRequestParams call(std::string name, std::optional<Json> arguments = std::nullopt) {
  mcp::CallToolRequestParams params;
  params.name = std::move(name);
  params.arguments = std::move(arguments);
  return params;
}

mcp::Tool tool(std::string name, Json schema = Json::object(), std::optional<Json> meta = std::nullopt) {
  mcp::Tool t;
  t.name = std::move(name);
  t.input_schema = std::move(schema);
  t.meta = std::move(meta);
  return t;
}

std::vector<std::string> ids(const std::vector<ToolRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.id);
  return out;
}

TEST(CategorizeTool, ClassesByTheLastSegment) {
  struct Case {
    std::string_view name;
    ToolClass expected;
  } cases[] = {
      {"shell", ToolClass::Execute},
      {"developer__shell", ToolClass::Execute},
      {"x__run", ToolClass::Execute},
      {"a__b__read_file", ToolClass::Read},
      {"cat", ToolClass::Read},
      {"x__write_file", ToolClass::Edit},
      {"patch", ToolClass::Edit},
      {"Shell", ToolClass::Other},
      {"x__shell_tool", ToolClass::Other},
      {"", ToolClass::Other},
      {"shell__", ToolClass::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(categorize_tool(c.name), c.expected) << c.name;
}

TEST(ExtractStringArg, FirstNonEmptyStringWins) {
  EXPECT_EQ(extract_string_arg(Json{{"path", ""}, {"file", "b.txt"}}, kPathArgumentKeys), "b.txt");
  EXPECT_EQ(extract_string_arg(Json{{"path", 3}}, kPathArgumentKeys), std::nullopt);
  EXPECT_EQ(extract_string_arg(Json{{"file_path", "c"}, {"file", 1}}, kPathArgumentKeys), "c");
  EXPECT_EQ(extract_string_arg(Json::array({"path"}), kPathArgumentKeys), std::nullopt);
}

TEST(CategorizeToolRequests, DuplicatesUnknownToolsAndExternalCalls) {
  Json external_meta{{"nuvex.external_dispatch", true}};
  auto response = Message::assistant()
                      .with_text("working")
                      .with_tool_request("a", call("developer__shell", Json{{"command", "ls"}}))
                      .with_tool_request("a", call("developer__other"))
                      .with_tool_request_with_metadata("ext", call("elsewhere"), std::nullopt, external_meta)
                      .with_tool_request("missing", call("nobody__offers"));
  response.id = "resp";
  response.created = 42;
  response.metadata.output_token_limit_reached = true;
  response.metadata.user_visible = false;
  const std::vector<mcp::Tool> tools{tool("developer__shell")};

  auto sorted = categorize_tool_requests(response, tools, {}, false);

  EXPECT_EQ(ids(sorted.requests), (std::vector<std::string>{"a", "missing"}));
  ASSERT_TRUE(sorted.requests[0].tool_call);
  EXPECT_EQ(sorted.requests[0].tool_call->name, "developer__shell");
  ASSERT_FALSE(sorted.requests[1].tool_call);
  EXPECT_EQ(sorted.requests[1].tool_call.error().code, -32600);
  EXPECT_EQ(sorted.requests[1].tool_call.error().message,
            "Tool 'nobody__offers' was not advertised for this model turn");

  const auto& filtered = sorted.filtered;
  EXPECT_EQ(filtered.id, "resp");
  EXPECT_EQ(filtered.created, 42);
  EXPECT_TRUE(filtered.metadata.output_token_limit_reached);
  EXPECT_TRUE(filtered.metadata.user_visible);
  EXPECT_TRUE(filtered.metadata.agent_visible);
  ASSERT_EQ(filtered.content.size(), 4u);  // text, first "a", the external call, "missing"
  EXPECT_EQ(filtered.content[1].as<ToolRequest>()->tool_call->name, "developer__shell");
  EXPECT_EQ(filtered.content[2].as<ToolRequest>()->id, "ext");
  EXPECT_TRUE(filtered.content[2].as<ToolRequest>()->tool_call);
}

TEST(CategorizeToolRequests, RepairsNamesCoercesArgumentsAndMergesToolMeta) {
  Json schema{{"type", "object"}, {"properties", {{"count", {{"type", "integer"}}}}}};
  Json tool_meta{{"nuvex_extension", "developer"}, {"shared", "tool"}};
  auto response = Message::assistant().with_tool_request_with_metadata(
      "1", call("developer.count", Json{{"count", "3"}}), std::nullopt, Json{{"shared", "request"}});
  const std::vector<mcp::Tool> shim{tool("developer__count", schema, tool_meta)};

  auto sorted = categorize_tool_requests(response, {}, shim, false);

  ASSERT_EQ(sorted.requests.size(), 1u);
  const auto& request = sorted.requests[0];
  EXPECT_EQ(request.tool_call->name, "developer__count");
  EXPECT_EQ(request.tool_call->arguments, (Json{{"count", 3}}));
  EXPECT_EQ(request.meta, (Json{{"shared", "request"}, {"nuvex_extension", "developer"}}));
}

TEST(CategorizeToolRequests, ThinkingIsDroppedOnlyWhenARequestRemains) {
  auto thinking = Message::assistant().with_thinking("hmm", "sig").with_text("answer");
  EXPECT_EQ(categorize_tool_requests(thinking, {}, {}, true).filtered.content.size(), 2u);

  auto with_call = Message::assistant().with_thinking("hmm", "sig").with_tool_request("1", call("t"));
  const std::vector<mcp::Tool> tools{tool("t")};
  auto sorted = categorize_tool_requests(with_call, tools, {}, true);
  ASSERT_EQ(sorted.filtered.content.size(), 1u);
  EXPECT_TRUE(sorted.filtered.content[0].as<ToolRequest>());
  EXPECT_EQ(categorize_tool_requests(with_call, tools, {}, false).filtered.content.size(), 2u);
}

mcp::CallToolResult text_result(std::string text) {
  mcp::CallToolResult r;
  r.content.push_back(mcp::TextContent{std::move(text), std::nullopt, std::nullopt});
  return r;
}

TEST(ToolStream, YieldsNotificationsAndMessagesThenTheOutcomeLast) {
  auto [ntx, nrx] = base::channel<mcp::ServerNotification>(8);
  auto [mtx, mrx] = base::channel<Message>(8);
  auto [gate_tx, gate_rx] = base::channel<int>(1);
  ToolCallResult call;
  call.notification_stream = base::Stream<mcp::ServerNotification>::from_receiver(std::move(nrx));
  call.message_stream = base::Stream<Message>::from_receiver(std::move(mrx));
  call.result = [gate = std::move(gate_rx)]() mutable -> ToolCallOutcome {
    (void)gate.recv();
    return text_result("done");
  };
  auto stream = tool_stream(std::move(call));

  ASSERT_TRUE(ntx.send({"notifications/progress", Json{{"progress", 1}}}));
  auto first = stream.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<mcp::ServerNotification>(*first).method, "notifications/progress");
  ASSERT_TRUE(mtx.send(Message::assistant().with_text("from the tool")));
  auto second = stream.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<Message>(*second).as_concat_text(), "from the tool");

  ASSERT_TRUE(gate_tx.send(1));
  auto last = stream.next();
  ASSERT_TRUE(last);
  EXPECT_EQ(std::get<ToolCallOutcome>(*last), ToolCallOutcome(text_result("done")));
  EXPECT_FALSE(stream.next());
}

// What a server sent before its answer is in the sources when the outcome
// arrives; it all comes out, in order, before the outcome.
TEST(ToolStream, WhatTheSourcesHoldWhenTheOutcomeArrivesComesBeforeIt) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    auto [ntx, nrx] = base::channel<mcp::ServerNotification>(8);
    auto [mtx, mrx] = base::channel<Message>(8);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(ntx.try_send({"notifications/progress", Json{{"progress", i}}}));
    ASSERT_TRUE(mtx.try_send(Message::assistant().with_text("question")));
    ToolCallResult call;
    call.notification_stream = base::Stream<mcp::ServerNotification>::from_receiver(std::move(nrx));
    call.message_stream = base::Stream<Message>::from_receiver(std::move(mrx));
    call.result = [] { return ToolCallOutcome(text_result("done")); };
    auto stream = tool_stream(std::move(call));

    std::vector<Json> progress;
    int messages = 0;
    std::optional<ToolCallOutcome> outcome;
    while (auto item = stream.next()) {
      ASSERT_FALSE(outcome) << "an item after the outcome";
      if (auto* n = std::get_if<mcp::ServerNotification>(&*item)) progress.push_back(n->params["progress"]);
      else if (std::holds_alternative<Message>(*item)) ++messages;
      else outcome = std::get<ToolCallOutcome>(std::move(*item));
    }
    EXPECT_EQ(progress, (std::vector<Json>{0, 1, 2, 3, 4}));
    EXPECT_EQ(messages, 1);
    EXPECT_EQ(outcome, ToolCallOutcome(text_result("done")));
  }
}

// A source that never runs dry, read in place or through a pump, hands over
// a bounded share once the outcome is there, and then the outcome comes.
TEST(ToolStream, SourcesThatKeepProducingCannotHoldTheOutcomeBack) {
  auto [mtx, mrx] = base::channel<Message>(1000);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(mtx.try_send(Message::assistant().with_text("more")));
  ToolCallResult call;
  call.notification_stream = base::Stream<mcp::ServerNotification>([](const base::CancellationToken& token) {
    if (token.is_cancelled()) return std::optional<mcp::ServerNotification>();
    return std::optional<mcp::ServerNotification>(mcp::ServerNotification{"notifications/message", Json::object()});
  });
  call.message_stream = base::Stream<Message>::from_receiver(std::move(mrx));
  ASSERT_FALSE(call.notification_stream->can_take_ready());
  call.result = [] { return ToolCallOutcome(text_result("done")); };
  auto stream = tool_stream(std::move(call));

  int before = 0;
  bool done = false;
  for (; before < 5000 && !done; ++before) {
    auto item = stream.next();
    ASSERT_TRUE(item);
    done = std::holds_alternative<ToolCallOutcome>(*item);
  }
  EXPECT_TRUE(done) << "no outcome after " << before << " items";
  EXPECT_FALSE(stream.next());
}

TEST(ToolStream, AReadyResultWithoutStreamsIsOneItem) {
  auto stream = tool_stream(ToolCallResult::ready(std::unexpected(mcp::ErrorData{-32603, "boom", std::nullopt})));
  auto item = stream.next();
  ASSERT_TRUE(item);
  EXPECT_EQ(std::get<ToolCallOutcome>(*item).error().message, "boom");
  EXPECT_FALSE(stream.next());
}

TEST(ToolStream, CancellingTheConsumerTokenReturnsAtOnce) {
  auto [gate_tx, gate_rx] = base::channel<int>(1);
  ToolCallResult call;
  call.result = [gate = std::move(gate_rx)]() mutable -> ToolCallOutcome {
    (void)gate.recv();
    return text_result("late");
  };
  auto stream = tool_stream(std::move(call));
  base::CancellationToken token;
  std::thread canceller([&] { token.cancel(); });
  EXPECT_FALSE(stream.next(token));
  canceller.join();
  ASSERT_TRUE(gate_tx.send(1));
  EXPECT_TRUE(stream.next());  // the stream goes on with a live token
}

TEST(MergeToolStreams, AStreamOfNotificationsWaitsForTheTurnThatReadsThem) {
  constexpr int kItems = 100000;
  std::atomic<int> pulled{0};
  ToolStreams streams;
  streams.emplace_back("1", base::Stream<ToolStreamItem>([&](const base::CancellationToken&) {
                          if (pulled == kItems) return std::optional<ToolStreamItem>();
                          ++pulled;
                          return std::optional<ToolStreamItem>(mcp::ServerNotification{"notifications/progress", Json()});
                        }));
  base::CancellationToken stop;
  auto rx = merge_tool_streams(std::move(streams), stop, nullptr);
  // Nothing is read for a while: the stream is pulled no further than the bound.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(pulled.load(), 1000);
  for (int i = 0; i < kItems; ++i) {
    auto got = rx.recv();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->first, "1");
  }
  EXPECT_EQ(rx.recv().error(), base::WaitError::Closed);
}

TEST(DeclinedResponse, IsAnErrorResultWithTheRequestMetadata) {
  EXPECT_EQ(DECLINED_RESPONSE.size(), 167u);
  RequestToResponse responses;
  responses.emplace("1", Message::user());
  ToolRequest request{"1", call("t"), Json{{"k", "v"}}, std::nullopt};
  add_declined_response(request, responses);
  add_declined_response(ToolRequest{"absent", call("t"), std::nullopt, std::nullopt}, responses);
  ASSERT_EQ(responses.size(), 1u);
  const auto& content = responses.at("1").content;
  ASSERT_EQ(content.size(), 1u);
  const auto* response = content[0].as<conversation::ToolResponse>();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->metadata, (Json{{"k", "v"}}));
  ASSERT_TRUE(response->tool_result);
  EXPECT_EQ(response->tool_result->is_error, true);
  EXPECT_EQ(response->tool_result->content.size(), 1u);
}

}  // namespace
}  // namespace nuvex::turn
