#include "acp/handler.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "acp/server_factory.hpp"
#include "base/log.hpp"
#include "fakes/memory_transport.hpp"
#include "fakes/settings_root.hpp"
#include "store/config/paths.hpp"

namespace nuvex::acp {
namespace {

using base::Json;

// One served connection: the client end is raw, so a test writes exactly
// the messages it wants and reads every answer in order.
class Routing : public fakes::SettingsRootTest {
 protected:
  Routing() {
    AcpServerFactoryConfig config;
    config.config_dir = config::Paths::config_dir();
    config.agent_version = "9.9.9";
    server_ = std::make_unique<AcpServer>(std::move(config));
    auto agent = server_->create_agent();
    EXPECT_TRUE(agent);
    agent_ = *agent;
    auto [client, served] = fakes::connected_transports();
    client_.t = std::move(client);
    serving_ = std::thread([this, served = std::move(served)]() mutable {
      outcome_ = acp_sdk::serve_agent_side("nuvex-acp", std::move(served), std::make_shared<NuvexAcpHandler>(agent_));
    });
  }
  ~Routing() override {
    client_.t->close();
    serving_.join();
  }

  Json request(int id, std::string_view method, Json params) {
    client_.send_json(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    return client_.next();
  }
  void notify(std::string_view method, Json params) {
    client_.send_json(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
  }

  std::unique_ptr<AcpServer> server_;
  std::shared_ptr<NuvexAcpAgent> agent_;
  fakes::RawEnd client_;
  std::thread serving_;
  base::Result<void> outcome_;
};

const Json kMethodNotFound = Json{{"code", -32601}, {"message", "Method not found"}};

TEST_F(Routing, StandardRowsReadTheirRecordThenAnswerFromTheirOperation) {
  const std::pair<const char*, Json> rows[] = {
      {"session/new", Json{{"cwd", "/tmp"}, {"mcpServers", Json::array()}}},
      {"session/load", Json{{"sessionId", "s"}, {"cwd", "/tmp"}, {"mcpServers", Json::array()}}},
      {"session/prompt", Json{{"sessionId", "s"}, {"prompt", Json::array()}}},
      {"session/set_config_option", Json{{"sessionId", "s"}, {"configId", "mode"}, {"value", "auto"}}},
      {"session/set_mode", Json{{"sessionId", "s"}, {"modeId", "auto"}}},
      {"session/list", Json::object()},
      {"session/delete", Json{{"sessionId", "s"}}},
      {"session/close", Json{{"sessionId", "s"}}},
      {"session/fork", Json{{"sessionId", "s"}, {"cwd", "/tmp"}}},
  };
  int id = 0;
  for (const auto& [method, good] : rows) {
    const Json refused = request(++id, method, "x");
    EXPECT_EQ(refused["id"], id);
    EXPECT_EQ(refused["error"]["code"], -32602) << method;
    EXPECT_EQ(refused["error"]["message"], "Invalid params") << method;
    const Json& data = refused["error"]["data"];
    EXPECT_TRUE(data["error"].is_string()) << method;
    EXPECT_EQ(data["json"], "x") << method;
    EXPECT_EQ(data["phase"], "deserialization") << method;

    const Json served = request(++id, method, good);
    const Json answered = served.contains("error") ? served["error"].value("data", Json()) : Json();
    EXPECT_NE(answered, "'" + std::string(method) + "' is not available yet") << method;
  }
}

// Any value that is no value id is the operation's to refuse, before it
// looks the session up; params that do not read otherwise stay the reader's.
TEST_F(Routing, AConfigOptionValueThatIsNoValueIdIsRefusedAsSuch) {
  const Json not_a_value_id{{"code", -32602}, {"message", "Invalid params"}, {"data", "Expected a value ID"}};
  int id = 0;
  for (const Json& value : {Json(true), Json(false), Json(3), Json(nullptr), Json::array({"a"}), Json::object()}) {
    const Json answer =
        request(++id, "session/set_config_option", Json{{"sessionId", "nope"}, {"configId", "mode"}, {"value", value}});
    EXPECT_EQ(answer["error"], not_a_value_id) << value.dump();
  }
  const Json typed = request(++id, "session/set_config_option",
                             Json{{"sessionId", "nope"}, {"configId", "mode"}, {"type", "boolean"}, {"value", true}});
  EXPECT_EQ(typed["error"], not_a_value_id);

  const Json unread = request(++id, "session/set_config_option", Json{{"configId", "mode"}, {"value", true}});
  EXPECT_EQ(unread["error"]["data"]["error"], "missing field `sessionId`") << unread.dump();
  const Json wrong_type = request(++id, "session/set_config_option",
                                  Json{{"sessionId", "nope"}, {"configId", "mode"}, {"type", 1}, {"value", true}});
  EXPECT_EQ(wrong_type["error"]["data"]["error"], "invalid type: integer `1`, expected a string") << wrong_type.dump();
}

// A line that does not read is answered and the connection goes on.
TEST_F(Routing, LinesThatDoNotReadAreAnsweredAndTheConnectionGoesOn) {
  client_.send(R"({"jsonrpc":"2.0","id":10,"method":"_nuvex/unstable/session/info",)"
               R"("params":{"sessionId":"a","sessionId":"b"}})");
  EXPECT_EQ(client_.next(), Json::parse(R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,)"
                                        R"("message":"Invalid params","data":"duplicate field `sessionId`"}})"));
  client_.send(R"({"jsonrpc":"2.0","id":11,)");
  EXPECT_EQ(client_.next(),
            Json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"));
  EXPECT_EQ(request(12, "authenticate", Json{{"methodId", "x"}}),
            (Json{{"jsonrpc", "2.0"}, {"id", 12}, {"result", Json::object()}}));
}

TEST_F(Routing, UnparsableNewSessionStoresNothing) {
  const Json refused = request(1, "session/new", "x");
  ASSERT_EQ(refused["error"]["code"], -32602);
  auto sessions = agent_->context().session_manager->list_sessions({});
  ASSERT_TRUE(sessions) << sessions.error().full_message();
  EXPECT_TRUE(sessions->empty());
}

TEST_F(Routing, NamesMatchExactlyAndEverythingElseGoesToTheCustomDispatcher) {
  int id = 0;
  for (const char* method : {"session/cancel", "Initialize", "initialize ", "session/New", "session/resume", "logout",
                             "_nuvex/unstable/no/such/method"}) {
    const Json answer = request(++id, method, Json::object());
    EXPECT_EQ(answer["id"], id) << method;
    EXPECT_EQ(answer["error"], kMethodNotFound) << method << ": " << answer.dump();
  }
}

TEST_F(Routing, NotificationsAreAnsweredWithNothing) {
  notify("initialize", Json{{"protocolVersion", 1}});
  notify("session/prompt", Json{{"sessionId", "s"}, {"prompt", Json::array()}});
  notify("session/cancel", "not a cancel");
  notify("session/cancel", Json{{"sessionId", "s"}});
  notify("no/such/notification", nullptr);
  // Messages are handled in order, so the first answer to come is this one's.
  const Json answer = request(7, "authenticate", Json{{"methodId", "unknown-method"}});
  EXPECT_EQ(answer, (Json{{"jsonrpc", "2.0"}, {"id", 7}, {"result", Json::object()}}));
  // The "initialize" notification ran nothing.
  EXPECT_FALSE(agent_->connection().client_mcp_host_info().has_value());
}

TEST_F(Routing, TheFirstMessageWhateverItIsRemembersTheConnection) {
  EXPECT_FALSE(agent_->connection().client_connection().has_value());
  notify("no/such/notification", nullptr);
  request(1, "authenticate", Json{{"methodId", "x"}});
  auto connection = agent_->connection().client_connection();
  ASSERT_TRUE(connection.has_value());
  EXPECT_FALSE(connection->is_closed());
}

TEST_F(Routing, InitializeIsAnsweredInPlaceAndMayComeTwice) {
  const Json params = Json::parse(R"({"protocolVersion":7,"clientCapabilities":{"terminal":true}})");
  const Json first = request(1, "initialize", params);
  EXPECT_EQ(first["result"]["protocolVersion"], 1);
  EXPECT_EQ(first["result"]["agentInfo"], (Json{{"name", "nuvex"}, {"version", "9.9.9"}}));
  const Json second = request(2, "initialize", Json{{"protocolVersion", 1}});
  EXPECT_EQ(second["result"], first["result"]);
  EXPECT_TRUE(agent_->connection().client_terminal());

  const Json refused = request(3, "initialize", Json{{"protocolVersion", "one"}});
  EXPECT_EQ(refused["error"]["code"], -32602);
}

// Called directly, on this thread, so that its log lines can be captured.
TEST(NuvexAcpHandler, DropsUnknownNotificationsWithADebugLineNamingTheMethod) {
  NuvexAcpHandler handler(NuvexAcpAgent::create({}));
  EXPECT_EQ(handler.describe(), "nuvex-acp");
  base::log::Capture capture;
  jsonrpc::IncomingMessage message{"initialize", Json{{"protocolVersion", 1}}, Json(), {}};
  EXPECT_TRUE(handler.handle_dispatch_from(message, acp_sdk::ClientConnection()));
  ASSERT_EQ(capture.records().size(), 1u);
  const auto& record = capture.records().front();
  EXPECT_EQ(record.level, base::log::Level::Debug);
  EXPECT_EQ(record.message, "unhandled notification");
  EXPECT_EQ(record.fields, (std::vector<std::pair<std::string, std::string>>{{"method", "initialize"}}));
  // Nothing of "initialize" ran, but the first message filled the slot.
  EXPECT_FALSE(handler.agent()->connection().client_mcp_host_info().has_value());
  EXPECT_TRUE(handler.agent()->connection().client_connection().has_value());

  jsonrpc::IncomingMessage cancel{"session/cancel", Json("x"), Json(), {}};
  auto refused = handler.handle_dispatch_from(cancel, acp_sdk::ClientConnection());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, -32602);
}

TEST(NuvexAcpHandler, ATaskTheEndingConnectionRefusesIsAnInternalError) {
  NuvexAcpHandler handler(NuvexAcpAgent::create({}));
  for (const char* method : {"session/list", "_nuvex/unstable/anything"}) {
    jsonrpc::IncomingMessage message{method, Json::object(), Json(1), {}};
    auto refused = handler.handle_dispatch_from(message, acp_sdk::ClientConnection());
    ASSERT_FALSE(refused) << method;
    EXPECT_EQ(refused.error(), acp_sdk::internal_error()) << method;
  }
}

}  // namespace
}  // namespace nuvex::acp
