// The gateway handler over a real session store and pairing store, with a
// gateway that records what it is asked to send.

#include "core/gateway/handler/gateway_handler.hpp"

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "core/agents/agent_fixture.hpp"
#include "core/execution/manager.hpp"
#include "core/gateway/pairing_store.hpp"
#include "core/plugins/trust.hpp"
#include "core/session/extension_data.hpp"
#include "fakes/recording_gateway.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"
#include "store/config/config.hpp"
#include "store/config/paths.hpp"

namespace nuvex::gateway {
namespace {

namespace fs = std::filesystem;
using base::Json;
using conversation::Permission;

constexpr const char* kWelcome = "Welcome! Enter your pairing code to connect to nuvex.";
constexpr const char* kPaired = "Paired! You can now chat with nuvex.";
constexpr const char* kLocked = "Too many wrong codes. Try again later.";
constexpr const char* kReplyWords = "Please reply with: approve, approve always, deny, or deny always.";

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

TEST(GatewayHandlerStateTest, AllowListTakesTextsAndNonNegativeIntegers) {
  const struct {
    const char* config;
    std::optional<std::set<std::string>> ids;
  } cases[] = {
      {R"({"allowed_user_ids": [12345, "alice", -7, 1.5, true, null, [], {}]})", std::set<std::string>{"12345", "alice"}},
      {R"({"allowed_user_ids": []})", std::nullopt},
      {R"({"allowed_user_ids": [-1, false]})", std::nullopt},
      {R"({"allowed_user_ids": "12345"})", std::nullopt},
      {R"({})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed_user_ids_from_config(Json::parse(c.config)), c.ids) << c.config;
}

TEST(GatewayHandlerStateTest, AUsersLockIsSharedAndPrunedWhenTheLastHolderLetsGo) {
  PerUserLocks table;
  const PlatformUser ann{"telegram", "7", "Ann"};
  auto first = GatewayHandler::per_user_lock(table, ann);
  auto second = GatewayHandler::per_user_lock(table, PlatformUser{"telegram", "7", "Other name"});
  EXPECT_EQ(first, second);
  first.reset();
  GatewayHandler::prune_per_user_lock(table, ann);
  EXPECT_EQ(table.entries.size(), 1u);  // `second` still holds it
  second.reset();
  GatewayHandler::prune_per_user_lock(table, ann);
  EXPECT_TRUE(table.entries.empty());
}

TEST(GatewayHandlerStateTest, AUsersQueueIsWorkedInOrderByTheTaskThatFoundItIdle) {
  PerUserLocks table;
  const PlatformUser ann{"telegram", "7", std::nullopt};
  std::promise<void> started;
  std::promise<void> release;
  std::vector<std::string> ran;
  std::thread::id worker;

  std::thread first([&] {
    auto r = GatewayHandler::run_in_user_queue(table, ann, [&]() -> base::Result<void> {
      worker = std::this_thread::get_id();
      ran.push_back("first");
      started.set_value();
      release.get_future().wait();
      return base::fail("first failed");
    });
    // Its own result comes back, after the jobs queued behind it.
    EXPECT_EQ(r.error().message(), "first failed");
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));
  });
  started.get_future().wait();
  // Both return at once while the first job runs; the worker runs them.
  base::log::Capture capture;
  for (const char* name : {"second", "third"}) {
    EXPECT_TRUE(GatewayHandler::run_in_user_queue(table, ann, [&, name]() -> base::Result<void> {
      EXPECT_EQ(std::this_thread::get_id(), worker);
      ran.push_back(name);
      if (std::string_view(name) == "second") return base::fail("second failed");
      return {};
    }));
  }
  EXPECT_EQ(ran, std::vector<std::string>{"first"});
  release.set_value();
  first.join();
  EXPECT_TRUE(table.entries.empty());
}

class GatewayHandlerTest : public agents::testing_support::AgentTest {
 protected:
  GatewayHandlerTest() { config.platform_config = Json::object(); }

  GatewayHandler& handler() {
    if (!handler_) handler_.emplace(manager, store, gateway, config);
    return *handler_;
  }
  base::Result<void> say(const PlatformUser& user, std::string text) {
    return handler().handle_message(IncomingMessage{user, std::move(text), {}, "11"});
  }
  std::string last_text() const {
    auto texts = gateway->texts();
    return texts.empty() ? "<none>" : texts.back();
  }
  std::vector<session::Session> gateway_sessions() {
    const session::SessionType types[] = {session::SessionType::Gateway};
    return sessions->list_sessions_by_types(types, {}).value();
  }
  void store_code(const std::string& code, const std::string& type = "telegram", std::int64_t expires = now() + 300) {
    ASSERT_TRUE(PairingStore::store_pending_code_in(config::Config::global(), code, type, expires));
  }
  bool code_pending(const std::string& code) {
    auto codes = config::Config::global().get_secret<StoredPendingCodes>("gateway_pending_codes");
    return codes && std::ranges::find(codes->codes, code, &StoredPendingCode::code) != codes->codes.end();
  }

  std::shared_ptr<execution::AgentManager> manager = std::make_shared<execution::AgentManager>(10, agent_config());
  std::shared_ptr<PairingStore> store = PairingStore::create();
  std::shared_ptr<fakes::RecordingGateway> gateway = std::make_shared<fakes::RecordingGateway>();
  GatewayConfig config{"telegram", Json::object(), 0};
  const PlatformUser ann{"telegram", "42", "Ann"};

 private:
  std::optional<GatewayHandler> handler_;
};

TEST_F(GatewayHandlerTest, AnUnlistedUserGetsNoAnswerWhateverTheText) {
  config.platform_config = Json{{"allowed_user_ids", {7, "alice"}}};
  store_code("ABC234");
  base::log::Capture capture;
  for (const char* text : {"hi", "ABC234"}) EXPECT_TRUE(say(ann, text));
  EXPECT_TRUE(gateway->sent().empty());
  EXPECT_TRUE(code_pending("ABC234"));
  std::size_t denials = 0;
  for (const auto& r : capture.records()) denials += r.message == "gateway allowlist denied unlisted user" ? 1 : 0;
  EXPECT_EQ(denials, 2u);

  EXPECT_TRUE(say(PlatformUser{"telegram", "7", std::nullopt}, "hi"));
  EXPECT_EQ(last_text(), kWelcome);
}

TEST_F(GatewayHandlerTest, AnUnpairedUserIsWelcomedUntilACodeOfThisGatewayPairs) {
  store_code("XYZ789", "slack");
  EXPECT_TRUE(say(ann, "hello"));
  EXPECT_EQ(last_text(), kWelcome);
  EXPECT_TRUE(say(ann, "abc-234"));  // a candidate, but not pending
  EXPECT_EQ(last_text(), kWelcome);
  EXPECT_TRUE(say(ann, "xyz789"));
  EXPECT_EQ(last_text(), "⚠️ That code is for a different gateway.");
  EXPECT_TRUE(say(ann, "XYZ789"));  // spent by the first try
  EXPECT_EQ(last_text(), kWelcome);
  EXPECT_TRUE(gateway_sessions().empty());

  store_code("ABC234");
  EXPECT_TRUE(say(ann, " abc-234 "));
  EXPECT_EQ(last_text(), kPaired);
  auto paired = store->list_paired_users("telegram");
  ASSERT_EQ(paired.size(), 1u);
  auto made = gateway_sessions();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(paired[0].session_id, made[0].id);
  EXPECT_EQ(made[0].name, "telegram/Ann");
  EXPECT_EQ(made[0].working_dir, config::Paths::config_dir() / "gateway" / "telegram" / "42");
  EXPECT_TRUE(fs::is_directory(made[0].working_dir));
  EXPECT_EQ(made[0].nuvex_mode, conversation::NuvexMode::Auto);
  EXPECT_EQ(made[0].provider_name, std::nullopt);  // no provider configured
}

TEST_F(GatewayHandlerTest, FiveWrongCodesLockTheUserAndTheRightCodeThenDoesNotPair) {
  store_code("ABC234");
  store_code("QQQ222", "slack");
  base::log::Capture capture;
  // Unknown, another gateway's, and unknown again: each counts.
  const char* guesses[] = {"ZZZ222", "QQQ222", "ZZZ333", "ZZZ444"};
  for (const char* guess : guesses) {
    EXPECT_TRUE(say(ann, guess));
    EXPECT_NE(last_text(), kLocked);
  }
  EXPECT_TRUE(say(ann, "greetings"));  // not a candidate: not counted
  EXPECT_EQ(last_text(), kWelcome);
  EXPECT_TRUE(say(ann, "ZZZ555"));
  EXPECT_EQ(last_text(), kLocked);
  bool logged = false;
  for (const auto& r : capture.records()) logged |= r.message == "gateway pairing locked" && r.level == base::log::Level::Warn;
  EXPECT_TRUE(logged);

  for (const char* text : {"ABC234", "hi"}) {
    EXPECT_TRUE(say(ann, text));
    EXPECT_EQ(last_text(), kLocked);
  }
  EXPECT_TRUE(code_pending("ABC234"));  // never looked at
  EXPECT_TRUE(store->list_paired_users("telegram").empty());

  // Another user of the same gateway is not affected.
  const PlatformUser bob{"telegram", "43", std::nullopt};
  EXPECT_TRUE(say(bob, "ABC234"));
  EXPECT_EQ(last_text(), kPaired);
  EXPECT_EQ(gateway_sessions().at(0).name, "telegram/43");
}

TEST_F(GatewayHandlerTest, AUsersOwnPendingCodeIsMatchedTrimmedAndWithoutLetterCase) {
  const struct {
    std::int64_t expires_at;
    const char* text;
    const char* reply;
  } cases[] = {
      {now() + 60, "  abc234 ", kPaired},
      {now() + 60, "abc-234", "Invalid code. Please try again."},
      {now() + 60, "hello", "Invalid code. Please try again."},
      {now() - 5, "ABC234", "Your pairing code expired. Please request a new one."},
  };
  int user_id = 100;
  for (const auto& c : cases) {
    const PlatformUser user{"telegram", std::to_string(++user_id), std::nullopt};
    ASSERT_TRUE(store->set(user, PendingCode{"ABC234", c.expires_at}));
    EXPECT_TRUE(say(user, c.text));
    EXPECT_EQ(last_text(), c.reply) << c.text;
  }
  // The expired one is unpaired now, and welcomed next.
  const PlatformUser expired{"telegram", std::to_string(user_id), std::nullopt};
  EXPECT_EQ(store->get(expired), (std::optional<PairingState>{Unpaired{}}));
  EXPECT_TRUE(say(expired, "hi"));
  EXPECT_EQ(last_text(), kWelcome);
}

TEST_F(GatewayHandlerTest, AnUnreadableModeGivesTheSessionApproveMode) {
  testing::ScopedEnv mode("NUVEX_MODE", "sometimes");
  ASSERT_TRUE(handler().complete_pairing(PlatformUser{"telegram", "5", std::nullopt}));
  EXPECT_EQ(gateway_sessions().at(0).nuvex_mode, conversation::NuvexMode::Approve);
  EXPECT_EQ(gateway_sessions().at(0).name, "telegram/5");
}

TEST_F(GatewayHandlerTest, AVodeverWorkspaceMustBeAnExistingAbsoluteFolder) {
  fakes::TempDir workspace{"nuvex-gateway-workspace"};
  for (const std::string& bad : {std::string("relative/dir"), (workspace.path() / "missing").string()}) {
    config.platform_config = Json{{"vodever_working_dir", bad}};
    GatewayHandler h(manager, store, gateway, config);
    auto r = h.complete_pairing(ann);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Vodever workspace unavailable");
  }
  EXPECT_TRUE(gateway_sessions().empty());

  const fs::path link = workspace.path() / "link";
  fs::create_directories(workspace.path() / "real");
  fs::create_directory_symlink(workspace.path() / "real", link);
  config.platform_config = Json{{"vodever_working_dir", link.string()}};
  ASSERT_TRUE(handler().complete_pairing(ann));
  EXPECT_EQ(gateway_sessions().at(0).working_dir, fs::canonical(workspace.path() / "real"));
}

TEST_F(GatewayHandlerTest, AWorkspacesPluginServersCountOnlyOnceTheProjectIsTrusted) {
  fakes::TempDir project{"nuvex-gateway-project"};
  fakes::write_file(project.path() / ".agents" / "plugins" / "local" / ".mcp.json",
                    R"({"mcpServers":{"s":{"command":"${PLUGIN_ROOT}/run"}}})");
  config.platform_config = Json{{"vodever_working_dir", project.path().string()}};
  auto extension_names = [&](const session::Session& s) {
    std::vector<std::string> names;
    auto state = session::EnabledExtensionsState::from_extension_data(s.extension_data);
    if (state)
      for (const auto& e : state->extensions) names.push_back(e.name());
    return names;
  };

  ASSERT_TRUE(handler().complete_pairing(ann));
  ASSERT_TRUE(plugins::trust_project(project.path()));
  ASSERT_TRUE(handler().complete_pairing(PlatformUser{"telegram", "43", std::nullopt}));
  std::map<std::string, std::vector<std::string>> by_name;
  for (const auto& s : gateway_sessions()) by_name[s.name] = extension_names(s);
  // The configured extensions come first either way.
  ASSERT_FALSE(by_name["telegram/43"].empty());
  EXPECT_EQ(by_name["telegram/43"].back(), "local:s");
  by_name["telegram/43"].pop_back();
  EXPECT_EQ(by_name["telegram/Ann"], by_name["telegram/43"]);
}

// Approvals waiting for a paired user's reply, answered through the
// agent's confirmation router as a waiting turn would take them.
class GatewayApprovalTest : public GatewayHandlerTest {
 protected:
  GatewayApprovalTest() { EXPECT_TRUE(store->set(ann, Paired{session.id, now()})); }

  void announce(const std::string& request_id) {
    std::lock_guard guard(handler().pending_confirmations()->mutex);
    auto& entries = handler().pending_confirmations()->entries;
    if (auto it = entries.find(ann); it != entries.end()) {
      it->second.request_ids.push_back(request_id);
      return;
    }
    entries.emplace(ann, PendingConfirmation{{request_id}, session.id,
                                              turn::TurnAnswers::for_session(*agent, session.id), turn_token});
  }
  bool pending() {
    std::lock_guard guard(handler().pending_confirmations()->mutex);
    return handler().pending_confirmations()->entries.contains(ann);
  }
  std::optional<Permission> received(base::OneshotReceiver<conversation::PermissionConfirmation>& waiter) {
    auto got = waiter.recv({}, base::deadline_after(std::chrono::seconds(10)));
    if (!got) return std::nullopt;
    EXPECT_EQ(got->principal_type, conversation::PrincipalType::Tool);
    return got->permission;
  }

  session::Session session = new_session();
  std::shared_ptr<agents::Agent> agent = agents::Agent::with_config(agent_config());
  base::CancellationToken turn_token;
};

TEST_F(GatewayApprovalTest, ReplyWordsAnswerTheOldestRequestAndOtherTextsAskAgain) {
  const struct {
    const char* reply;
    Permission permission;
  } words[] = {
      {" Approve ", Permission::AllowOnce},      {"YES", Permission::AllowOnce},
      {"y", Permission::AllowOnce},              {"APPROVE ALWAYS", Permission::AlwaysAllow},
      {"N", Permission::DenyOnce},               {"deny", Permission::DenyOnce},
      {"No\n", Permission::DenyOnce},            {"Deny Always", Permission::AlwaysDeny},
  };
  int n = 0;
  for (const auto& w : words) {
    const std::string older = "r" + std::to_string(++n);
    const std::string newer = "r" + std::to_string(++n);
    auto older_waiter = agent->confirmation_router()->register_request(session.id, older);
    auto newer_waiter = agent->confirmation_router()->register_request(session.id, newer);
    announce(older);
    announce(newer);
    ASSERT_TRUE(say(ann, w.reply)) << w.reply;
    EXPECT_EQ(received(older_waiter), w.permission) << w.reply;
    EXPECT_TRUE(pending());
    ASSERT_TRUE(say(ann, "y"));
    EXPECT_EQ(received(newer_waiter), Permission::AllowOnce);
    EXPECT_FALSE(pending()) << w.reply;
  }
  EXPECT_TRUE(gateway->sent().empty());  // nothing is said after an accepted answer

  auto waiter = agent->confirmation_router()->register_request(session.id, "q");
  announce("q");
  for (const char* text : {"approve  always", "ok", "what does this tool do?", "approved"}) {
    ASSERT_TRUE(say(ann, text));
    EXPECT_EQ(last_text(), kReplyWords) << text;
  }
  EXPECT_TRUE(pending());
  EXPECT_FALSE(turn_token.is_cancelled());
}

TEST_F(GatewayApprovalTest, AnAnswerThatCannotBeDeliveredCancelsTheTurnAndDropsTheUsersApprovals) {
  announce("unknown-1");
  announce("unknown-2");
  auto r = say(ann, "approve");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("unknown or stale tool confirmation request unknown-1"), std::string::npos);
  EXPECT_TRUE(turn_token.is_cancelled());
  EXPECT_FALSE(pending());
}

TEST_F(GatewayApprovalTest, StoppingDeniesEveryOpenApproval) {
  handler().deny_pending_confirmations();  // nothing open: nothing happens
  auto first = agent->confirmation_router()->register_request(session.id, "a");
  auto second = agent->confirmation_router()->register_request(session.id, "b");
  announce("a");
  announce("b");
  base::log::Capture capture;
  handler().deny_pending_confirmations();
  EXPECT_EQ(received(first), Permission::DenyOnce);
  EXPECT_EQ(received(second), Permission::DenyOnce);
  EXPECT_FALSE(pending());
  EXPECT_FALSE(turn_token.is_cancelled());

  announce("gone");
  handler().deny_pending_confirmations();
  EXPECT_TRUE(turn_token.is_cancelled());
  bool logged = false;
  for (const auto& rec : capture.records()) logged |= rec.message == "failed to deny pending gateway confirmation";
  EXPECT_TRUE(logged);
}

TEST_F(GatewayApprovalTest, APairedUsersMessageGoesToTheBrokerWithItsToken) {
  int status = 204;
  fakes::RecordingServer broker([&](const httplib::Request&, httplib::Response& res, const base::CancellationToken&) {
    res.status = status;
  });
  config.platform_config = Json{{"vodever_broker_url", broker.url("/channel")}, {"vodever_broker_token", "tok-1"}};
  IncomingMessage message{ann, "hello", {{"voice.ogg", "audio/ogg", std::string("\x00\xff\x01", 3)}}, std::nullopt};
  ASSERT_TRUE(handler().handle_message(message));
  status = 500;
  auto rejected = handler().handle_message(message);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message(), "Vodever channel request rejected");

  auto seen = broker.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/channel");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[0].body, R"({"op":"receive","session":")" + session.id +
                              R"(","user_id":"42","message_id":null,"text":"hello",)"
                              R"("attachments":[{"name":"voice.ogg","mime":"audio/ogg","data":"AP8B"}]})");
  EXPECT_TRUE(gateway->sent().empty());
}

TEST_F(GatewayApprovalTest, WithoutABrokerTokenAPairedUsersMessageIsRelayedLocally) {
  fakes::RecordingServer broker([](const httplib::Request&, httplib::Response& res, const base::CancellationToken&) {
    res.status = 204;
  });
  for (const Json& token : {Json(nullptr), Json(7)}) {
    config.platform_config = Json{{"vodever_broker_url", broker.url("/channel")}};
    if (!token.is_null()) config.platform_config["vodever_broker_token"] = token;
    GatewayHandler h(manager, store, gateway, config);
    (void)h.handle_message(IncomingMessage{ann, "hello", {}, std::nullopt});
  }
  EXPECT_TRUE(broker.seen().empty());
  // The relay's first act is the typing indicator.
  ASSERT_FALSE(gateway->sent().empty());
  EXPECT_TRUE(gateway->sent().front().typing);
}

TEST_F(GatewayApprovalTest, ABrokerThatCannotBeReachedFailsWithoutItsAddress) {
  config.platform_config = Json{{"vodever_broker_url", "http://127.0.0.1:1/secret-path?k=v"},
                                {"vodever_broker_token", "tok-1"}};
  auto r = say(ann, "hello");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_message().find("secret-path"), std::string::npos) << r.error().full_message();
  EXPECT_EQ(r.error().full_message().find("tok-1"), std::string::npos);
}

}  // namespace
}  // namespace nuvex::gateway
