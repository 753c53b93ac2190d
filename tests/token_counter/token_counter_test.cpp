#include "token_counter/token_counter.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace nuvex::token_counter {
namespace {

using base::Json;
using conversation::Message;
using conversation::MessageMetadata;

TokenCounter make_counter() {
  auto counter = create_token_counter();
  EXPECT_TRUE(counter) << counter.error().full_message();
  return std::move(counter).value();
}

// The reference counts of the tokenizer's own fixture, read through the
// counter: first encoded, then served from the cache.
TEST(TokenCounter, CountsEqualTheReferenceEncoder) {
  std::ifstream in(NUVEX_FIXTURES_DIR "/tokenizer/counts.json");
  ASSERT_TRUE(in);
  auto cases = nlohmann::json::parse(in).at("cases");
  ASSERT_FALSE(cases.empty());
  auto counter = make_counter();
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : cases) {
      auto text = c.at("text").get<std::string>();
      SCOPED_TRACE(text.substr(0, 80));
      EXPECT_EQ(counter.count_tokens(text), c.at("count").get<std::size_t>());
    }
  }
  EXPECT_EQ(counter.count_tokens("<|endoftext|>"), 1u);
  EXPECT_EQ(counter.count_tokens("a<|endofprompt|>"), counter.count_tokens("a") + 1);
}

TEST(TokenCounter, RepeatedTextIsEncodedOncePerCounter) {
  auto first = make_counter();
  auto second = make_counter();
  EXPECT_EQ(first.count_tokens("the same text"), second.count_tokens("the same text"));
  EXPECT_EQ(first.count_tokens("the same text"), second.count_tokens("the same text"));
  for (const auto* counter : {&first, &second}) {
    auto stats = counter->cache_stats();
    EXPECT_EQ(stats.misses, 1u);
    EXPECT_EQ(stats.hits, 1u);
    EXPECT_EQ(stats.entries, 1u);
  }
  // Texts that share a prefix or differ only in length are different keys.
  first.count_tokens("the same tex");
  first.count_tokens("");
  EXPECT_EQ(first.cache_stats().misses, 3u);
}

TEST(TokenCounter, LeastRecentlyUsedTextIsDroppedPastCapacity) {
  auto counter = make_counter();
  auto text = [](std::size_t i) { return "text number " + std::to_string(i); };
  for (std::size_t i = 0; i < TokenCounter::kCacheCapacity; ++i) counter.count_tokens(text(i));
  counter.count_tokens(text(0));  // a hit: now the most recent
  counter.count_tokens(text(TokenCounter::kCacheCapacity));
  auto stats = counter.cache_stats();
  EXPECT_EQ(stats.entries, TokenCounter::kCacheCapacity);
  EXPECT_EQ(stats.hits, 1u);

  counter.count_tokens(text(0));
  EXPECT_EQ(counter.cache_stats().misses, stats.misses) << "text 0 was refreshed and must still be cached";
  counter.count_tokens(text(1));
  EXPECT_EQ(counter.cache_stats().misses, stats.misses + 1) << "text 1 was the least recent and must be gone";
}

TEST(TokenCounter, ConcurrentCountsAgreeWithTheEncoder) {
  auto counter = make_counter();
  auto encoder = tokenizer::o200k_base().value();
  std::vector<std::string> texts;
  for (int i = 0; i < 1500; ++i) texts.push_back(fmt::format("message {} about {}", i % 700, i * 7919));
  std::vector<std::size_t> want;
  for (const auto& t : texts) want.push_back(encoder->count(t));

  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < texts.size(); ++i) {
        std::size_t k = (i * (t + 1)) % texts.size();
        if (counter.count_tokens(texts[k]) != want[k]) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
  auto stats = counter.cache_stats();
  EXPECT_EQ(stats.hits + stats.misses, 8 * texts.size());
  EXPECT_LE(stats.entries, TokenCounter::kCacheCapacity);
}

Message hidden(Message m) {
  MessageMetadata meta;
  meta.agent_visible = false;
  return std::move(m).with_metadata(meta);
}

mcp::CallToolRequestParams call(std::string name, std::optional<Json> arguments) {
  mcp::CallToolRequestParams params;
  params.name = std::move(name);
  params.arguments = std::move(arguments);
  return params;
}

conversation::ToolResult text_result(std::vector<std::string> texts) {
  mcp::CallToolResult result;
  for (auto& t : texts) result.content.emplace_back(mcp::TextContent{std::move(t), std::nullopt, std::nullopt});
  return result;
}

TEST(TokenCounter, ChatEstimateCountsWhatTheAgentSees) {
  auto counter = make_counter();
  auto c = [&](std::string_view text) { return counter.count_tokens(text); };
  const Json args = Json::parse(R"({"path":"/tmp/a.txt","lines":[1,2]})");
  struct Case {
    const char* name;
    std::string system;
    std::vector<Message> messages;
    std::size_t want;
  };
  const Case cases[] = {
      {"nothing", "", {}, 3},
      {"system prompt", "You are helpful.", {}, c("You are helpful.") + 4 + 3},
      {"message without content", "", {Message::user()}, 4 + 3},
      {"hidden message", "", {hidden(Message::user().with_text("secret notes"))}, 3},
      {"text blocks",
       "",
       {Message::user().with_text("Hello there").with_text("again")},
       4 + c("Hello there") + c("again") + 3},
      {"parsed tool request",
       "",
       {Message::assistant().with_tool_request("call_1", call("read_file", args))},
       4 + c("call_1:read_file:" + args.dump()) + 3},
      {"tool request without arguments",
       "",
       {Message::assistant().with_tool_request("call_2", call("list", std::nullopt))},
       4 + c("call_2:list:null") + 3},
      {"unparsed tool request",
       "",
       {Message::assistant().with_tool_request("call_3", std::unexpected(mcp::ErrorData{-32602, "bad json", {}}))},
       4 + 3},
      {"tool response texts joined by newlines",
       "",
       {Message::user().with_tool_response("call_1", text_result({"line one", "line two"}))},
       4 + c("line one\nline two") + 3},
      {"failed tool response",
       "",
       {Message::user().with_tool_response("call_1", std::unexpected(mcp::ErrorData{-1, "boom", {}}))},
       4 + 3},
      {"blocks that count nothing",
       "",
       {Message::assistant()
            .with_thinking("long thoughts", "sig")
            .with_image("aGVsbG8=", "image/png")
            .with_error("went wrong")
            .with_system_notification(conversation::SystemNotificationType::InlineMessage, "note")
            .with_metadata(MessageMetadata{})},
       4 + 3},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(counter.count_chat_tokens(tc.system, tc.messages, {}), tc.want);
  }
}

TEST(TokenCounter, ToolArgumentsWithInvalidUtf8StillCount) {
  auto counter = make_counter();
  std::vector<Message> messages{
      Message::assistant().with_tool_request("id", call("t", Json{{"k", std::string("bad \xff byte")}}))};
  EXPECT_GT(counter.count_chat_tokens("", messages, {}), 7u);
}

mcp::Tool tool(std::string name, std::optional<std::string> description, Json schema = Json::object()) {
  mcp::Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.input_schema = std::move(schema);
  return t;
}

TEST(TokenCounter, ToolEstimateConstants) {
  auto counter = make_counter();
  auto c = [&](std::string_view text) { return counter.count_tokens(text); };
  struct Case {
    const char* name;
    mcp::Tool tool;
    std::size_t want;  // without the list's 12
  };
  const Case cases[] = {
      {"no description, no properties", tool("shell", std::nullopt), 7 + c("shell:")},
      {"description loses trailing full stops", tool("shell", "Runs a command..."), 7 + c("shell:Runs a command")},
      {"properties not an object", tool("t", "d", Json::parse(R"({"properties":[1]})")), 7 + c("t:d")},
      {"empty properties", tool("t", "d", Json::parse(R"({"properties":{}})")), 7 + c("t:d")},
      {"properties in order",
       tool("t", "d",
            Json::parse(R"({"properties":{"path":{"type":"string","description":"Where."},"n":{"type":"integer"}}})")),
       7 + c("t:d") + 3 + 3 + c("path:string:Where") + 3 + c("n:integer:")},
      {"non-string type and description count as empty",
       tool("t", "d", Json::parse(R"({"properties":{"x":{"type":["string","null"],"description":7},"y":true}})")),
       7 + c("t:d") + 3 + 3 + c("x::") + 3 + c("y::")},
      {"nested properties count only the outer key",
       tool("t", "d",
            Json::parse(R"({"properties":{"opts":{"type":"object","properties":{"deep":{"type":"string"}}}}})")),
       7 + c("t:d") + 3 + 3 + c("opts:object:")},
      {"string enum items",
       tool("t", "d", Json::parse(R"({"properties":{"mode":{"type":"string","enum":["fast","slow",3]}}})")),
       7 + c("t:d") + 3 + 3 + c("mode:string:") - 3 + 3 + c("fast") + 3 + c("slow")},
      {"enum of numbers cancels the property's 3",
       tool("t", "d", Json::parse(R"({"properties":{"level":{"type":"integer","enum":[1,2,3]}}})")),
       7 + c("t:d") + 3 + c("level:integer:")},
      {"enum not an array", tool("t", "d", Json::parse(R"({"properties":{"m":{"enum":"a"}}})")),
       7 + c("t:d") + 3 + 3 + c("m::")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<mcp::Tool> tools{tc.tool};
    EXPECT_EQ(counter.count_tokens_for_tools(tools), tc.want + 12);
  }
  EXPECT_EQ(counter.count_tokens_for_tools({}), 0u);

  std::vector<mcp::Tool> one_stop{tool("t", "Reads a file.")}, three_stops{tool("t", "Reads a file...")},
      none{tool("t", "Reads a file")};
  EXPECT_EQ(counter.count_tokens_for_tools(one_stop), counter.count_tokens_for_tools(none));
  EXPECT_EQ(counter.count_tokens_for_tools(three_stops), counter.count_tokens_for_tools(none));

  std::vector<mcp::Tool> two{tool("a", "x"), tool("b", std::nullopt)};
  EXPECT_EQ(counter.count_tokens_for_tools(two), 7 + c("a:x") + 7 + c("b:") + 12);
  EXPECT_EQ(counter.count_chat_tokens("", {}, two), counter.count_tokens_for_tools(two) + 3);
}

}  // namespace
}  // namespace nuvex::token_counter
