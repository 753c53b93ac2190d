#include "mcp_sdk/server.hpp"

#include <gtest/gtest.h>

#include <future>

#include "fakes/memory_transport.hpp"

namespace nuvex::mcp {
namespace {

Json parse(std::string_view text) { return base::parse_json(text).value(); }

// A definition served on its own thread, talked to with raw messages.
class RawClient {
 public:
  explicit RawClient(ServerDefinition def, std::size_t max_message = jsonrpc::kMaxMessageBytes) {
    auto a_to_b = jsonrpc::memory_pipe();
    auto b_to_a = jsonrpc::memory_pipe();
    raw_.t = jsonrpc::line_transport(std::move(b_to_a.reader), std::move(a_to_b.writer));
    auto server_end = jsonrpc::line_transport(std::move(a_to_b.reader), std::move(b_to_a.writer), max_message);
    served_ = std::async(std::launch::async, [t = std::move(server_end), def = std::move(def)]() mutable {
      return serve(std::move(t), std::move(def));
    });
  }
  ~RawClient() {
    raw_.t->close();
    if (served_.valid()) served_.wait();
  }

  // The result or error member of the answer to one request.
  Json ask(std::string_view method, Json params = Json::object()) {
    raw_.send_json(Json{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", std::move(params)}});
    Json answer = raw_.next();
    EXPECT_EQ(answer["id"], id_);
    return answer.contains("result") ? answer["result"] : Json{{"error", answer["error"]}};
  }
  fakes::RawEnd& raw() { return raw_; }
  base::Result<void> end() {
    raw_.t->close();
    return served_.get();
  }

 private:
  fakes::RawEnd raw_;
  std::future<base::Result<void>> served_;
  int id_ = 0;
};

ServerDefinition definition() {
  ServerDefinition def;
  def.server_info = {{"name", "s"}, {"version", "1"}};
  def.protocol_versions = {"2025-06-18", "2025-11-25"};
  def.tools.push_back(ServerTool{
      Tool{.name = "t"}, [](const Json&, ServerRequestContext&) {
        return std::expected<CallToolResult, ErrorData>(std::unexpected(ErrorData{-32603, "tool failed", Json("why")}));
      }});
  def.prompts.push_back(ServerPrompt{
      Json{{"name", "greet"}, {"arguments", Json::array()}}, [](const Json& args, ServerRequestContext& ctx) {
        return std::expected<Json, ErrorData>(Json{{"messages", Json::array()}, {"args", args}, {"meta", ctx.meta}});
      }});
  return def;
}

TEST(Serve, AnswersInitializeWithTheVersionItCanSpeak) {
  struct Case {
    std::vector<std::string> versions;
    std::string asked;
    std::string answered;
  };
  const Case cases[] = {
      {{"2025-06-18", "2025-11-25"}, "2025-06-18", "2025-06-18"},
      {{"2025-06-18", "2025-11-25"}, "1999-01-01", "2025-11-25"},
      {{"2025-11-25", "2025-06-18", "2026-07-28"}, "2026-07-29", "2025-11-25"},
  };
  for (const auto& c : cases) {
    ServerDefinition def = definition();
    def.protocol_versions = c.versions;
    RawClient client(std::move(def));
    Json result = client.ask("initialize", Json{{"protocolVersion", c.asked},
                                                {"capabilities", Json::object()},
                                                {"clientInfo", {{"name", "c"}, {"version", "1"}}}});
    EXPECT_EQ(result, (Json{{"protocolVersion", c.answered},
                            {"capabilities", {{"tools", Json::object()}, {"prompts", Json::object()}}},
                            {"serverInfo", {{"name", "s"}, {"version", "1"}}}}))
        << c.asked;
  }
}

TEST(Serve, AnswersDiscoverOnlyWhenItSpeaksTheModernVersion) {
  {
    RawClient client(definition());
    EXPECT_EQ(client.ask("server/discover"), parse(R"({"error":{"code":-32601,"message":"server/discover"}})"));
  }
  ServerDefinition def = definition();
  def.protocol_versions.push_back("2026-07-28");
  def.instructions = "hi";
  def.tools.clear();
  RawClient client(std::move(def));
  EXPECT_EQ(client.ask("server/discover"),
            parse(R"({"supportedVersions":["2025-06-18","2025-11-25","2026-07-28"],"capabilities":{"prompts":{}},)"
                  R"("serverInfo":{"name":"s","version":"1"},"instructions":"hi"})"));
}

TEST(Serve, AnswersTheListAndGetMethods) {
  ServerDefinition def = definition();
  def.resources.push_back(ServerResource{Json{{"uri", "file:///a"}, {"name", "a"}}, [](ServerRequestContext&) {
                                           return std::expected<Json, ErrorData>(parse(R"({"contents":[]})"));
                                         }});
  RawClient client(std::move(def));
  struct Case {
    std::string method;
    Json params;
    Json answer;
  };
  const Case cases[] = {
      {"ping", Json::object(), Json::object()},
      {"tools/list", Json::object(), parse(R"({"tools":[{"name":"t","inputSchema":{}}]})")},
      {"tools/call", parse(R"({"name":"t"})"),
       parse(R"({"error":{"code":-32603,"message":"tool failed","data":"why"}})")},
      {"tools/call", parse(R"({"name":"x"})"), parse(R"({"error":{"code":-32602,"message":"Unknown tool: x"}})")},
      {"tools/call", parse(R"({"arguments":{}})"),
       parse(R"({"error":{"code":-32602,"message":"missing field `name`"}})")},
      {"prompts/list", Json::object(), parse(R"({"prompts":[{"name":"greet","arguments":[]}]})")},
      {"prompts/get", parse(R"({"name":"greet","arguments":{"who":"me"},"_meta":{"k":1}})"),
       parse(R"({"messages":[],"args":{"who":"me"},"meta":{"k":1}})")},
      {"prompts/get", parse(R"({"name":"nope"})"),
       parse(R"({"error":{"code":-32602,"message":"Unknown prompt: nope"}})")},
      {"resources/list", Json::object(), parse(R"({"resources":[{"uri":"file:///a","name":"a"}]})")},
      {"resources/read", parse(R"({"uri":"file:///a"})"), parse(R"({"contents":[]})")},
      {"resources/read", parse(R"({"uri":"file:///b"})"),
       parse(R"({"error":{"code":-32002,"message":"Resource not found: file:///b"}})")},
      {"completion/complete", Json::object(), parse(R"({"error":{"code":-32601,"message":"completion/complete"}})")},
  };
  for (const auto& c : cases) EXPECT_EQ(client.ask(c.method, c.params), c.answer) << c.method << " " << c.params;
}

// A server of tools alone: what it never announced is an unknown method, and
// the refusals it may word its own way.
TEST(Serve, AnswersWhatItDoesNotOfferAsUnknownOrAsItsDefinitionSays) {
  ServerDefinition def = definition();
  def.prompts.clear();
  def.unknown_tool_message = "tool not found";
  def.empty_completions = true;
  RawClient client(def);
  struct Case {
    std::string method;
    Json params;
    Json answer;
  };
  const Case cases[] = {
      {"prompts/list", Json::object(), parse(R"({"prompts":[]})")},
      {"prompts/get", parse(R"({"name":"greet"})"), parse(R"({"error":{"code":-32601,"message":"prompts/get"}})")},
      {"resources/list", Json::object(), parse(R"({"resources":[]})")},
      {"resources/read", parse(R"({"uri":"file:///a"})"),
       parse(R"({"error":{"code":-32601,"message":"resources/read"}})")},
      {"tools/call", parse(R"({"name":"x"})"), parse(R"({"error":{"code":-32602,"message":"tool not found"}})")},
      {"completion/complete", Json::object(), parse(R"({"completion":{"values":[],"total":0,"hasMore":false}})")},
  };
  for (const auto& c : cases) EXPECT_EQ(client.ask(c.method, c.params), c.answer) << c.method;

  // A reader of other URIs answers for whatever is not listed.
  def.read_other_resource = [](const std::string& uri, ServerRequestContext&) -> std::expected<Json, ErrorData> {
    return std::unexpected(ErrorData{-32600, "Unknown resource URI: " + uri, std::nullopt});
  };
  RawClient reader(std::move(def));
  EXPECT_EQ(reader.ask("resources/read", parse(R"({"uri":"ui://x/pie"})")),
            parse(R"({"error":{"code":-32600,"message":"Unknown resource URI: ui://x/pie"}})"));
}

// What does not read is answered as JSON-RPC has it, the params' repeated
// key in this server's own words, and the server goes on.
TEST(Serve, AnswersLinesThatDoNotReadAndGoesOn) {
  RawClient client(definition());
  client.raw().send(R"({"jsonrpc":"2.0","id":1,)");
  EXPECT_EQ(client.raw().next(), parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"));
  client.raw().send(R"({"jsonrpc":"2.0","id":"r","method":"tools/call","params":{"name":"t","name":"t"}})");
  EXPECT_EQ(client.raw().next(),
            parse(R"({"jsonrpc":"2.0","id":"r","error":{"code":-32602,"message":"duplicate field `name`"}})"));
  EXPECT_EQ(client.ask("ping"), Json::object());
}

TEST(Serve, ReturnsWhenTheInputEndsAndReportsABrokenConnection) {
  {
    RawClient client(definition());
    client.raw().send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_TRUE(client.end().has_value());
  }
  RawClient client(definition(), 64);
  client.raw().send(std::string(100, ' ') + "{}");
  auto served = client.end();
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().message(), "message longer than 64 bytes");
}

}  // namespace
}  // namespace nuvex::mcp
