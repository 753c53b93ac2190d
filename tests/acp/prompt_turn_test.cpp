// Prompt turns over a served connection: a scripted client on one end, the
// agent with a loopback model on the other, real sessions in a temp root.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "acp/agent.hpp"
#include "acp/handler.hpp"
#include "acp/server_factory.hpp"
#include "acp/turn/forward.hpp"
#include "acp/turn/permission.hpp"
#include "base/file.hpp"
#include "core/turn/machine/register.hpp"
#include "core/turn/seam/engine.hpp"
#include "core/turn/turn_handle.hpp"
#include "fakes/acp_client.hpp"
#include "fakes/process_probe.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/scripted_provider.hpp"
#include "fakes/settings_root.hpp"
#include "store/config/paths.hpp"

namespace nuvex::acp {
namespace {

using base::Json;
using fakes::OpenAiReply;
using testing::ScopedEnv;

class PromptTurn : public fakes::SettingsRootTest {
 protected:
  void serve(std::vector<OpenAiReply> replies, bool developer = false, bool custom_notifications = false) {
    model_ = std::make_unique<fakes::ScriptedOpenAiServer>(std::move(replies));
    host_.emplace("OPENAI_HOST", model_->origin().c_str());
    AcpServerFactoryConfig config;
    config.config_dir = config::Paths::config_dir();
    if (!developer) config.builtins.default_builtins.clear();
    server_ = std::make_unique<AcpServer>(std::move(config));
    auto agent = server_->create_agent();
    ASSERT_TRUE(agent) << agent.error().full_message();
    acp_agent_ = *agent;
    client_ = std::make_unique<fakes::FakeAcpClient>(std::make_shared<NuvexAcpHandler>(*agent));
    std::size_t setup_notifications = 2;
    if (custom_notifications) {
      auto init = acp_sdk::read_params<acp_sdk::InitializeRequest>(Json{
          {"protocolVersion", 1}, {"clientCapabilities", {{"_meta", {{"nuvex", {{"customNotifications", true}}}}}}}});
      ASSERT_TRUE(init);
      ASSERT_TRUE((*client_)->initialize(*init));
      setup_notifications = 3;
    }
    acp_sdk::NewSessionRequest request;
    request.cwd = root().string();
    auto created = (*client_)->new_session(request);
    ASSERT_TRUE(created);
    session_id_ = created->session_id;
    // The set-up notifications come after the reply; wait for them.
    ASSERT_TRUE(script().wait_for_notifications(setup_notifications));
    seen_before_ = setup_notifications;
  }

  fakes::ScriptedAcpClient& script() { return client_->script(); }

  acp_sdk::PromptRequest prompt(std::string text) {
    acp_sdk::PromptRequest r;
    r.session_id = session_id_;
    acp_sdk::TextContent block;
    block.text = std::move(text);
    r.prompt.push_back(std::move(block));
    return r;
  }

  // The turn's notifications: "kind" for standard updates (with the active
  // run id of a session_info_update), the method for others.
  std::vector<Json> turn_updates() {
    std::vector<Json> out;
    auto all = script().notifications();
    for (std::size_t i = seen_before_; i < all.size(); ++i) {
      const auto& n = all[i];
      if (n.method != acp_sdk::client_method::kSessionUpdate) {
        out.push_back(n.method);
        continue;
      }
      out.push_back(n.params["update"]);
    }
    return out;
  }

  static std::vector<std::string> kinds(const std::vector<Json>& updates) {
    std::vector<std::string> out;
    for (const auto& u : updates)
      out.push_back(u.is_string() ? u.get<std::string>() : u["sessionUpdate"].get<std::string>());
    return out;
  }

  // What a prompt of the session sends its usage updates with.
  std::unique_ptr<PromptUsage> usage_of(const std::shared_ptr<agents::Agent>& agent) {
    return std::make_unique<PromptUsage>(acp_agent_->context(), acp_agent_->connection(), session_id_, agent,
                                         *acp_agent_->connection().client_connection());
  }

  // Waits until the session's run is announced; its id.
  std::string wait_for_run() {
    for (std::size_t count = seen_before_ + 1;; ++count) {
      if (!script().wait_for_notifications(count)) return {};
      for (const auto& u : turn_updates())
        if (u.is_object() && u["sessionUpdate"] == "session_info_update" &&
            u["_meta"]["nuvex"]["activeRunId"].is_string())
          return u["_meta"]["nuvex"]["activeRunId"];
    }
  }

  ScopedEnv provider_{"NUVEX_PROVIDER", "openai"};
  ScopedEnv model_name_{"NUVEX_MODEL", "gpt-4o"};
  ScopedEnv key_{"OPENAI_API_KEY", "sk-test"};
  // Naming calls would come between the turn's own model calls.
  ScopedEnv naming_{"NUVEX_DISABLE_SESSION_NAMING", "true"};
  std::optional<ScopedEnv> host_;
  std::unique_ptr<fakes::ScriptedOpenAiServer> model_;
  std::unique_ptr<AcpServer> server_;
  std::shared_ptr<NuvexAcpAgent> acp_agent_;
  std::unique_ptr<fakes::FakeAcpClient> client_;
  std::string session_id_;
  std::size_t seen_before_ = 0;
};

template <class T>
Json error_of(const acp_sdk::CallResult<T>& result) {
  if (result) return Json::object();
  return jsonrpc::to_json(result.error().remote);
}

TEST_F(PromptTurn, ATextTurnIsAnnouncedStreamedClearedAndAnsweredWithUsage) {
  serve({OpenAiReply::text("Hello there")});
  auto answer = (*client_)->prompt(prompt("hi\xf3\xa0\x80\x81"));
  ASSERT_TRUE(answer) << error_of(answer).dump();
  EXPECT_EQ(answer->stop_reason, acp_sdk::StopReason::EndTurn);
  ASSERT_TRUE(answer->usage);
  EXPECT_GT(answer->usage->total_tokens, 0u);

  auto updates = turn_updates();
  auto k = kinds(updates);
  ASSERT_GE(k.size(), 4u);
  EXPECT_EQ(k.front(), "session_info_update");
  const std::string run_id = updates.front()["_meta"]["nuvex"]["activeRunId"];
  EXPECT_TRUE(run_id.starts_with("run_")) << run_id;
  EXPECT_EQ(run_id.size(), 4 + 36u);
  std::string text;
  for (const auto& u : updates)
    if (u.is_object() && u["sessionUpdate"] == "agent_message_chunk") {
      text += u["content"]["text"].get<std::string>();
      EXPECT_TRUE(u["_meta"]["nuvex"].contains("created"));
    }
  EXPECT_EQ(text, "Hello there");
  // The end of the run is announced (null, not absent) before the usage.
  EXPECT_EQ(k[k.size() - 2], "session_info_update");
  EXPECT_TRUE(updates[k.size() - 2]["_meta"]["nuvex"]["activeRunId"].is_null());
  EXPECT_EQ(k.back(), "usage_update");
  // The model got the prompt without the tag character.
  auto calls = model_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].body.find("hi"), std::string::npos);
  EXPECT_EQ(calls[0].body.find("\xf3\xa0"), std::string::npos);
  EXPECT_EQ(calls[0].body.find("\\udb40"), std::string::npos);
}

// Every model call of the fake reports 3 input and 2 output tokens. The
// product's usage updates of a turn add each call to what the session had
// booked before it, the last one after the turn too, on both engines.
TEST_F(PromptTurn, UsageUpdatesAddEachModelCallToTheSessionsTotals) {
  turn::machine::register_state_machine_engine();
  struct Unregister {
    ~Unregister() { turn::seam::register_engine(nullptr); }
  } unregister;
  for (bool machine : {false, true}) {
    SCOPED_TRACE(machine);
    serve({OpenAiReply::text("first"), OpenAiReply::tool_call("t1", "no_such_tool"), OpenAiReply::text("done")},
          false, true);
    auto request = prompt("one");
    request.meta = Json{{"nuvex", {{"unrolledAgentLoop", machine}}}};
    ASSERT_TRUE((*client_)->prompt(request));
    seen_before_ = script().notifications().size();

    request = prompt("two");
    request.meta = Json{{"nuvex", {{"unrolledAgentLoop", machine}}}};
    auto answer = (*client_)->prompt(request);
    ASSERT_TRUE(answer) << error_of(answer).dump();
    ASSERT_TRUE(answer->usage);
    EXPECT_EQ(answer->usage->total_tokens, 5u);
    EXPECT_EQ(answer->usage->input_tokens, 3u);

    std::vector<Json> product;
    std::optional<Json> standard;
    const auto all = script().notifications();
    for (std::size_t i = seen_before_; i < all.size(); ++i) {
      const auto& update = all[i].params["update"];
      if (update["sessionUpdate"] != "usage_update") continue;
      if (all[i].method == acp_sdk::client_method::kSessionUpdate)
        standard = update;
      else
        product.push_back(update);
    }
    // Two calls in the turn, then the update after it.
    ASSERT_EQ(product.size(), 3u);
    const std::pair<int, int> expected[] = {{6, 4}, {9, 6}, {9, 6}};
    for (std::size_t i = 0; i < product.size(); ++i) {
      SCOPED_TRACE(product[i].dump());
      EXPECT_EQ(product[i]["used"], 5);
      EXPECT_EQ(product[i]["accumulatedInputTokens"], expected[i].first);
      EXPECT_EQ(product[i]["accumulatedOutputTokens"], expected[i].second);
    }
    ASSERT_TRUE(standard);
    EXPECT_EQ((*standard)["used"], 5);
    // The store agrees with what the last update said.
    auto stored = acp_agent_->context().session_manager->get_session_usage_totals(session_id_, {});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->input_tokens, 9);
    EXPECT_EQ(stored->output_tokens, 6);
    if (product.back().contains("accumulatedCost") && !product.back()["accumulatedCost"].is_null()) {
      ASSERT_TRUE(stored->total_cost);
      EXPECT_NEAR(product.back()["accumulatedCost"].get<double>(), *stored->total_cost, 1e-12);
      EXPECT_NEAR(product[1]["accumulatedCost"].get<double>(), *stored->total_cost, 1e-12);
    }
    acp_agent_.reset();
    client_.reset();
    server_.reset();
  }
}

TEST_F(PromptTurn, ProviderFailuresBecomeThePromptsError) {
  const struct {
    int status;
    int code;
    const char* reason;
  } cases[] = {{401, -32000, "authentication_error"}, {402, -32603, "credits_exhausted"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    serve({OpenAiReply::error(c.status, "no way")});
    auto answer = (*client_)->prompt(prompt("hi"));
    ASSERT_FALSE(answer);
    const Json error = error_of(answer);
    EXPECT_EQ(error["code"], c.code) << error.dump();
    EXPECT_EQ(error["data"]["reason"], c.reason) << error.dump();
    if (c.code == -32000) {
      EXPECT_TRUE(error["data"]["message"].is_string());
    } else {
      EXPECT_FALSE(error["message"].get<std::string>().empty()) << error.dump();
    }
    // The run is over: the next prompt is not refused as busy.
    auto again = (*client_)->prompt(prompt("hi"));
    EXPECT_EQ(error_of(again)["data"]["reason"], c.reason) << error_of(again).dump();
    acp_agent_.reset();
    client_.reset();
    server_.reset();
  }
}

TEST_F(PromptTurn, AnAnswerCutAtTheOutputLimitStopsWithMaxTokens) {
  const std::string cut =
      R"(data: {"id":"c1","model":"gpt-4o","choices":[{"index":0,"delta":{},"finish_reason":"length"}]})"
      "\n\n";
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty);
    serve({OpenAiReply{200, (empty ? std::string() : fakes::chat_event("partial")) + cut + fakes::kChatEnd, false}});
    auto answer = (*client_)->prompt(prompt("write a lot"));
    ASSERT_TRUE(answer) << error_of(answer).dump();
    EXPECT_EQ(answer->stop_reason, acp_sdk::StopReason::MaxTokens);
    std::vector<Json> chunks;
    for (const auto& u : turn_updates())
      if (u.is_object() && u["sessionUpdate"] == "agent_message_chunk") chunks.push_back(u);
    ASSERT_FALSE(chunks.empty());
    // The streamed answer ends with an empty chunk message that carries the
    // cut; it stands as the placeholder, after whatever text came before.
    EXPECT_EQ(chunks.back()["_meta"]["nuvex"]["outputTokenLimitReached"], true);
    EXPECT_EQ(chunks.back()["content"]["text"], "Response stopped because the model reached its output-token limit.");
    EXPECT_EQ(chunks.back()["_meta"]["nuvex"]["fallbackContent"], true);
    EXPECT_EQ(chunks.size(), empty ? 1u : 2u);
    if (!empty) {
      EXPECT_EQ(chunks.front()["content"]["text"], "partial");
    }
    acp_agent_.reset();
    client_.reset();
    server_.reset();
  }
}

// A cancel while a plugin hook of the turn waits on a child of its own,
// with a long time-out: the prompt ends cancelled at once and the hook's
// processes are gone, on both engines, before the model call and after it.
TEST_F(PromptTurn, ACancelDuringAHookEndsThePromptAndTheHook) {
  turn::machine::register_state_machine_engine();
  struct Unregister {
    ~Unregister() { turn::seam::register_engine(nullptr); }
  } unregister;
  const std::filesystem::path pid_file = root() / "hook.pid";
  for (const bool machine : {false, true}) {
    for (const std::string event : {"UserPromptSubmit", "Stop"}) {
      SCOPED_TRACE(event + (machine ? " (state machine)" : " (classic)"));
      std::filesystem::remove(pid_file);
      const auto hooks_file = config::Paths::shared_plugins_dir() / "slow" / "hooks" / "hooks.json";
      std::filesystem::create_directories(hooks_file.parent_path());
      std::ofstream(hooks_file) << Json{
          {"hooks",
           {{event, Json::array({{{"hooks", Json::array({{{"command", "sleep 300 >/dev/null 2>&1 & echo $$ $! > '" +
                                                                          pid_file.string() + "'; wait"},
                                                          {"timeout", 120}}})}}})}}}};
      serve({OpenAiReply::text("done")});
      auto request = prompt("hi");
      request.meta = Json{{"nuvex", {{"unrolledAgentLoop", machine}}}};
      auto answer = std::async(std::launch::async, [&] { return (*client_)->prompt(request); });
      const auto hook = [&] { return fakes::read_pid_pair(pid_file); };
      ASSERT_TRUE(fakes::eventually([&] { return hook().second > 0; }, std::chrono::seconds(60)));
      ASSERT_TRUE((*client_)->cancel(acp_sdk::CancelNotification{session_id_, std::nullopt}));
      const bool ended = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
      const auto [group, child] = hook();
      if (!ended) ::kill(-group, SIGKILL);
      ASSERT_TRUE(ended) << "the prompt outlived its cancel by 30 s";
      auto cancelled = answer.get();
      ASSERT_TRUE(cancelled) << error_of(cancelled).dump();
      EXPECT_EQ(cancelled->stop_reason, acp_sdk::StopReason::Cancelled);
      EXPECT_TRUE(fakes::eventually([&] { return fakes::group_ended(group) && fakes::process_ended(child); }))
          << "the hook outlived the cancel";
      acp_agent_.reset();
      client_.reset();
      server_.reset();
    }
  }
}

TEST_F(PromptTurn, ARunningTurnRefusesAPromptTakesASteerAndEndsCancelled) {
  serve({OpenAiReply::hanging()});
  auto first = std::async(std::launch::async, [&] { return (*client_)->prompt(prompt("long job")); });
  const std::string run_id = wait_for_run();
  ASSERT_FALSE(run_id.empty());

  auto second = (*client_)->prompt(prompt("another"));
  EXPECT_EQ(error_of(second),
            (Json{{"code", -32602},
                  {"message", "Invalid params"},
                  {"data", "session already has active run `" + run_id + "`; use _nuvex/unstable/session/steer"}}));

  auto steer = [&](Json prompt_blocks, std::string expected) {
    return (*client_)->request(
        "_nuvex/unstable/session/steer",
        Json{{"sessionId", session_id_}, {"prompt", prompt_blocks}, {"expectedRunId", expected}});
  };
  const Json text_block = Json::array({Json{{"type", "text"}, {"text", "also this"}}});
  auto stale = steer(text_block, "run_old");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().remote.data, (Json{{"message", "expected active run id `run_old` but found `" + run_id + "`"},
                                             {"expectedRunId", "run_old"},
                                             {"actualRunId", run_id}}));
  auto empty = steer(Json::array(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().remote.data, "prompt must not be empty");
  auto audio_only = steer(Json::array({Json{{"type", "audio"}, {"data", "AA=="}, {"mimeType", "audio/wav"}}}), run_id);
  ASSERT_FALSE(audio_only);
  EXPECT_EQ(audio_only.error().remote.data, "prompt must contain steerable content");

  const std::size_t before_steer = script().notifications().size();
  auto steered = steer(text_block, run_id);
  ASSERT_TRUE(steered) << jsonrpc::to_json(steered.error().remote).dump();
  EXPECT_EQ((*steered)["runId"], run_id);
  const std::string message_id = (*steered)["messageId"];
  EXPECT_TRUE(message_id.starts_with("steer_"));
  ASSERT_TRUE(script().wait_for_notifications(before_steer + 1));
  EXPECT_EQ(script().notifications()[before_steer].params["update"]["_meta"],
            (Json{{"nuvex", Json{{"queuedSteer", Json{{"messageId", message_id}, {"runId", run_id}}}}}}));

  ASSERT_TRUE((*client_)->cancel(acp_sdk::CancelNotification{session_id_, std::nullopt}));
  auto cancelled = first.get();
  ASSERT_TRUE(cancelled) << error_of(cancelled).dump();
  EXPECT_EQ(cancelled->stop_reason, acp_sdk::StopReason::Cancelled);

  // Run over: a steer now has nothing to join.
  auto late = steer(text_block, run_id);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().remote.data, "no active run to steer");
}

// A model whose answer goes on after the turn was cancelled: each first
// call of a round sends "partial <round>", then, once its reader cancels,
// reports its usage again and again without noticing; every second call
// answers "answer <round>". What it was sent is kept per call.
class AnswerGoingOnAfterTheCancel : public fakes::ScriptedProvider {
 public:
  AnswerGoingOnAfterTheCancel() : ScriptedProvider("openai") { policy = fast_policy(0); }

  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig&, std::string_view, const std::vector<conversation::Message>& messages,
      const std::vector<mcp::Tool>&, const base::CancellationToken&) const override {
    std::size_t call = 0;
    {
      std::lock_guard lk(mu_);
      call = sent_.size();
      sent_.push_back(messages);
    }
    const std::string round = std::to_string(call / 2);
    const conversation::ProviderUsage usage("gpt-4o", {});
    if (call % 2 == 1) {
      std::vector<provider_types::MessageStreamItem> items;
      items.push_back(
          provider_types::MessageStreamChunk{conversation::Message::assistant().with_text("answer " + round), usage});
      return provider_types::MessageStream::from_vector(std::move(items));
    }
    return provider_types::MessageStream(
        [pulls = 0, round,
         usage](const base::CancellationToken& token) mutable -> std::optional<provider_types::MessageStreamItem> {
          if (pulls++ == 0)
            return provider_types::MessageStreamChunk{conversation::Message::assistant().with_text("partial " + round),
                                                      std::nullopt};
          // The loop cannot take this far: its reader stopped at the cancel,
          // and the turn's stream holds one item.
          if (pulls > 100) return std::nullopt;
          token.wait();
          return provider_types::MessageStreamChunk{std::nullopt, usage};
        });
  }

  // The messages of each call as "role: text", the text of a message's
  // first block only (the turn's context block follows the user's words).
  std::vector<std::vector<std::string>> sent() const {
    std::lock_guard lk(mu_);
    std::vector<std::vector<std::string>> out;
    for (const auto& messages : sent_) {
      auto& call = out.emplace_back();
      for (const auto& m : messages) {
        const auto* text = m.content.empty() ? nullptr : m.content.front().as<mcp::TextContent>();
        call.push_back(std::string(m.role == conversation::Role::User ? "user" : "assistant") + ": " +
                       (text ? text->text : std::string()));
      }
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::vector<conversation::Message>> sent_;
};

// Parameter: whether the turn runs on the state machine.
class CancelledPrompt : public PromptTurn, public ::testing::WithParamInterface<bool> {
 protected:
  CancelledPrompt() {
    if (GetParam()) turn::machine::register_state_machine_engine();
  }
  ~CancelledPrompt() override { turn::seam::register_engine(nullptr); }

  ScopedEnv engine_{"NUVEX_STATE_MACHINE", GetParam() ? "1" : "0"};
};

// A prompt cancelled while the model's answer streams keeps the part that
// had come: the next prompt sends it to the model, with the next question as
// a message of its own rather than run into the cancelled one. The model
// here goes on after the cancel, so the turn is still busy with its answer
// when the forwarder lets go of its stream: the ordering in which the turn
// never gets to store its iteration itself.
TEST_P(CancelledPrompt, ThePartOfTheAnswerThatCameIsKeptAndTheNextQuestionStandsAlone) {
  serve({});
  auto agent = acp_agent_->sessions().get_session_agent(session_id_);
  ASSERT_TRUE(agent);
  auto model = std::make_shared<AnswerGoingOnAfterTheCancel>();
  (void)(*agent)->install_provider(model, provider_types::ModelConfig("gpt-4o"));

  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    const std::string n = std::to_string(round);
    SCOPED_TRACE("round " + n);
    auto first = std::async(std::launch::async, [&] { return (*client_)->prompt(prompt("first " + n)); });
    ASSERT_TRUE(script().wait_for_notification([&](const fakes::AcpMessage& m) {
      const Json& u = m.params["update"];
      return u.is_object() && u.value("sessionUpdate", std::string()) == "agent_message_chunk" &&
             u["content"].value("text", std::string()) == "partial " + n;
    }));
    ASSERT_TRUE((*client_)->cancel(acp_sdk::CancelNotification{session_id_, std::nullopt}));
    auto cancelled = first.get();
    ASSERT_TRUE(cancelled) << error_of(cancelled).dump();
    EXPECT_EQ(cancelled->stop_reason, acp_sdk::StopReason::Cancelled);

    auto next = (*client_)->prompt(prompt("second " + n));
    ASSERT_TRUE(next) << error_of(next).dump();
    EXPECT_EQ(next->stop_reason, acp_sdk::StopReason::EndTurn);
    const auto sent = model->sent();
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(2 * round + 2));
    ASSERT_GE(sent.back().size(), 3u);
    EXPECT_EQ(std::vector<std::string>(sent.back().end() - 3, sent.back().end()),
              (std::vector<std::string>{"user: first " + n, "assistant: partial " + n, "user: second " + n}))
        << Json(sent.back()).dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, CancelledPrompt, ::testing::Bool());

// A prompt cancelled while its shell call runs: the command is stopped, and
// the store holds the model's request followed by an answer that says the
// call was cut off, on both engines.
TEST_F(PromptTurn, ACancelWhileACallRunsStoresTheRequestWithItsAnswer) {
  turn::machine::register_state_machine_engine();
  struct Unregister {
    ~Unregister() { turn::seam::register_engine(nullptr); }
  } unregister;
  for (const bool machine : {false, true}) {
    SCOPED_TRACE(machine ? "state machine" : "classic");
    const std::filesystem::path pid_file = root() / (machine ? "shell-m.pid" : "shell-c.pid");
    serve({OpenAiReply::tool_call("call_1", "shell",
                                  Json{{"command", "echo $$ > '" + pid_file.string() + "'; sleep 60"}}.dump()),
           OpenAiReply::text("done")},
          true);
    auto request = prompt("run it");
    request.meta = Json{{"nuvex", {{"unrolledAgentLoop", machine}}}};
    auto answer = std::async(std::launch::async, [&] { return (*client_)->prompt(request); });
    pid_t shell = 0;
    ASSERT_TRUE(fakes::eventually(
        [&] {
          shell = fakes::read_pid_pair(pid_file).first;
          return shell > 0;
        },
        std::chrono::seconds(60)));
    ASSERT_TRUE((*client_)->cancel(acp_sdk::CancelNotification{session_id_, std::nullopt}));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto cancelled = answer.get();
    ASSERT_TRUE(cancelled) << error_of(cancelled).dump();
    EXPECT_EQ(cancelled->stop_reason, acp_sdk::StopReason::Cancelled);
    EXPECT_TRUE(fakes::eventually([&] { return fakes::process_ended(shell); })) << "the command outlived the cancel";

    auto agent = acp_agent_->sessions().get_session_agent(session_id_);
    ASSERT_TRUE(agent);
    auto session = (*agent)->sessions()->get_session(session_id_, true, {});
    ASSERT_TRUE(session && session->conversation);
    std::string stored;
    std::vector<std::string> order;
    for (const auto& m : session->conversation->messages()) {
      stored += conversation::to_json(m).dump() + "\n";
      if (m.get_tool_request_ids().contains("call_1")) order.push_back("request");
      for (const auto& block : m.content)
        if (const auto* response = block.as<conversation::ToolResponse>(); response && response->id == "call_1") {
          const bool failed = !response->tool_result || response->tool_result->is_error.value_or(false);
          order.push_back(failed ? "cut-off answer" : "answer");
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"request", "cut-off answer"})) << stored;
    acp_agent_.reset();
    client_.reset();
    server_.reset();
  }
}

TEST_F(PromptTurn, AToolCallAsksForPermissionAndTheAnswerDecides) {
  // "error": the client answers the request with an error, which counts as a cancel.
  for (const char* choice : {"allow_once", "reject_once", "error"}) {
    SCOPED_TRACE(choice);
    serve({OpenAiReply::tool_call("call_1", "shell", R"({"command":"echo hi-there"})"), OpenAiReply::text("done")},
          true);
    ASSERT_TRUE((*client_)->set_session_mode(acp_sdk::SetSessionModeRequest{session_id_, "approve", std::nullopt}));
    if (std::string(choice) == "error") {
      script().answer("session/request_permission", std::unexpected(jsonrpc::ErrorObject{-32000, "editor gone", {}}));
    } else {
      script().answer("session/request_permission",
                      Json{{"outcome", Json{{"outcome", "selected"}, {"optionId", choice}}}});
    }
    auto answer = (*client_)->prompt(prompt("run it"));
    ASSERT_TRUE(answer) << error_of(answer).dump();
    EXPECT_EQ(answer->stop_reason, acp_sdk::StopReason::EndTurn);

    auto requests = script().requests();
    ASSERT_EQ(requests.size(), 1u) << Json(turn_updates()).dump();
    EXPECT_EQ(requests[0].method, "session/request_permission");
    const Json& asked = requests[0].params;
    EXPECT_EQ(asked["toolCall"]["toolCallId"], "call_1");
    EXPECT_EQ(asked["toolCall"]["title"], "shell · echo hi-there");
    EXPECT_EQ(asked["toolCall"]["status"], "pending");
    EXPECT_EQ(asked["options"].size(), 4u);

    auto updates = turn_updates();
    const Json* call = nullptr;
    const Json* done = nullptr;
    for (const auto& u : updates) {
      if (!u.is_object()) continue;
      if (u["sessionUpdate"] == "tool_call") call = &u;
      if (u["sessionUpdate"] == "tool_call_update" && u.contains("status") && u["status"] != "pending") done = &u;
    }
    ASSERT_TRUE(call && done);
    EXPECT_EQ((*call)["title"], "shell · echo hi-there");
    EXPECT_EQ((*call)["kind"], "other");
    EXPECT_EQ((*call)["_meta"]["nuvex"]["toolCall"]["toolName"], "shell");
    auto calls = model_->calls();
    ASSERT_EQ(calls.size(), 2u);
    if (std::string(choice) == "allow_once") {
      EXPECT_EQ((*done)["status"], "completed") << done->dump();
      EXPECT_NE(done->dump().find("hi-there"), std::string::npos) << done->dump();
      EXPECT_NE(calls[1].body.find("hi-there"), std::string::npos);
    } else {
      EXPECT_EQ((*done)["status"], "failed") << done->dump();
      EXPECT_NE(calls[1].body.find("call_1"), std::string::npos);
      EXPECT_EQ(calls[1].body.find("\\nhi-there"), std::string::npos);
    }
    acp_agent_.reset();
    client_.reset();
    server_.reset();
  }
}

TEST_F(PromptTurn, ARunIsRegisteredOnceAndItsEndDropsItsSteersAndAClosedSessionsEntry) {
  serve({OpenAiReply::text("x")});
  auto agent = acp_agent_->sessions().get_session_agent(session_id_);
  ASSERT_TRUE(agent);
  base::CancellationToken token;
  ASSERT_TRUE(acp_agent_->sessions().start_active_run(session_id_, "run_a", token, *agent));
  EXPECT_EQ(acp_agent_->sessions().start_active_run(session_id_, "run_b", {}, *agent).error().data,
            Json("session already has active run `run_a`; use _nuvex/unstable/session/steer"));

  // An outdated id ends nothing and drops nothing.
  (*agent)->steer(session_id_, conversation::Message::user().with_text("later"));
  acp_agent_->sessions().clear_active_run(session_id_, "run_old");
  EXPECT_TRUE(acp_agent_->context().active_runs->agent_run(session_id_));
  EXPECT_TRUE((*agent)->has_pending_steers(session_id_));
  acp_agent_->sessions().clear_active_run(session_id_, "run_a");
  EXPECT_FALSE(acp_agent_->context().active_runs->agent_run(session_id_));
  EXPECT_FALSE((*agent)->has_pending_steers(session_id_));
  EXPECT_TRUE(acp_agent_->sessions().find_acp_session(session_id_));  // not closed: the entry stays

  // The guard fires the token and ends a run its owner left behind.
  base::CancellationToken guarded;
  ASSERT_TRUE(acp_agent_->sessions().start_active_run(session_id_, "run_c", guarded, *agent));
  { auto guard = acp_agent_->sessions().active_run_guard(session_id_, "run_c", guarded); }
  EXPECT_TRUE(guarded.is_cancelled());
  EXPECT_FALSE(acp_agent_->context().active_runs->agent_run(session_id_));

  // A live interaction holds the session.
  ASSERT_TRUE(acp_agent_->context().active_runs->start_live(session_id_));
  EXPECT_EQ(acp_agent_->sessions().start_active_run(session_id_, "run_d", {}, *agent).error().data,
            Json("session already has an active Live run"));
  acp_agent_->context().active_runs->finish_live(session_id_);

  // Closed while its run goes on: the end of the run completes the removal.
  ASSERT_TRUE(acp_agent_->sessions().start_active_run(session_id_, "run_e", {}, *agent));
  acp_agent_->sessions().mark_session_closed(session_id_);
  acp_agent_->sessions().clear_active_run(session_id_, "run_e");
  EXPECT_FALSE(acp_agent_->sessions().find_acp_session(session_id_));
  const auto refused = acp_agent_->sessions().start_active_run(session_id_, "run_f", {}, *agent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, -32002);
  EXPECT_EQ(refused.error().data, Json("Session not found: " + session_id_));
}

// The turn of a client that went away ends with its connection.
TEST_F(PromptTurn, ClosingTheConnectionEndsARunningTurn) {
  serve({OpenAiReply::hanging()});
  auto turn = std::async(std::launch::async, [&] { return (*client_)->prompt(prompt("long job")); });
  ASSERT_FALSE(wait_for_run().empty());
  EXPECT_TRUE(client_->finish());
  EXPECT_FALSE(turn.get());
  // Left running, the turn would still hold the session after the
  // connection stopped waiting for its tasks.
  EXPECT_FALSE(acp_agent_->context().active_runs->agent_run(session_id_));
}

// Stands in for the machine while a turn starts, so that the turn's handle
// hands out exactly the events given.
class CannedEngine final : public turn::seam::Engine {
 public:
  explicit CannedEngine(std::vector<base::Result<turn_types::AgentEvent>> items) : items_(std::move(items)) {}
  base::Result<turn_types::AgentEventStream> stream_state_machine_turn(std::shared_ptr<agents::Agent>,
                                                                       turn::TurnContext,
                                                                       const agents::types::SessionConfig&,
                                                                       base::CancellationToken,
                                                                       agents::ActiveTurnGuard) override {
    return turn_types::AgentEventStream::from_vector(std::move(items_));
  }

 private:
  std::vector<base::Result<turn_types::AgentEvent>> items_;
};

// A turn of the session whose events are `items`, as the forwarder meets a
// prompt's turn.
turn::TurnHandle canned_turn(agents::Agent& agent, const std::string& session_id,
                             std::vector<base::Result<turn_types::AgentEvent>> items,
                             base::CancellationToken token = {}) {
  turn::seam::register_engine(std::make_shared<CannedEngine>(std::move(items)));
  auto handle = turn::TurnHandle::start(agent, conversation::Message::user().with_text("go"),
                                        agents::types::SessionConfig{session_id, {}, {}, {}}, token, true);
  turn::seam::register_engine(nullptr);
  if (!handle) throw std::runtime_error(handle.error().full_message());
  return std::move(*handle);
}

conversation::ToolRequest shell_request(std::string id) {
  mcp::CallToolRequestParams call;
  call.name = "shell";
  call.arguments = Json{{"command", "ls"}};
  conversation::ToolRequest request;
  request.id = std::move(id);
  request.tool_call = std::move(call);
  return request;
}

// Events straight into the forwarder: each block becomes its update in
// order, and the product's own notifications reach only clients that take
// them.
TEST_F(PromptTurn, TheForwarderSendsEachBlockInOrderAndProductNotificationsOnlyWhenTaken) {
  for (bool custom : {false, true}) {
    SCOPED_TRACE(custom);
    serve({OpenAiReply::text("x")}, false, custom);
    auto agent = acp_agent_->sessions().get_session_agent(session_id_);
    ASSERT_TRUE(agent);
    auto assistant = conversation::Message::assistant()
                         .with_text("looking")
                         .with_content(shell_request("t1"))
                         .with_thinking("hmm", "sig");
    auto user = conversation::Message::user().with_text("and?");
    auto notice = conversation::Message::assistant().with_system_notification(
        conversation::SystemNotificationType::InlineMessage, "heads up");
    conversation::MessageUsage usage;
    usage.total_tokens = 9;
    auto late = conversation::Message::user();
    late.add_tool_response_with_metadata("t0", mcp::CallToolResult{}, std::nullopt);  // its request never seen
    std::vector<base::Result<turn_types::AgentEvent>> items;
    items.emplace_back(turn_types::MessageEvent{assistant});
    items.emplace_back(turn_types::MessageEvent{user});
    items.emplace_back(turn_types::MessageEvent{notice});
    items.emplace_back(turn_types::MessageUsageEvent{std::string("m1"), usage});
    // A model call tried again after the provider went quiet.
    items.emplace_back(
        turn_types::RetryWaitEvent{{std::chrono::milliseconds(1500), 1, 3, std::nullopt, std::chrono::seconds(3)}});
    items.emplace_back(turn_types::MessageEvent{late});
    auto outcome = forward_agent_stream(acp_agent_->context(), acp_agent_->sessions(), acp_agent_->connection(),
                                        session_id_, canned_turn(**agent, session_id_, std::move(items)),
                                        *acp_agent_->connection().client_connection(), *agent, {},
                                        *usage_of(*agent));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (ForwardOutcome{false, false}));
    // Sent in order, but read by the client on its own thread.
    ASSERT_TRUE(script().wait_for_notifications(seen_before_ + (custom ? 8 : 5)));
    const auto k = kinds(turn_updates());
    if (custom) {
      EXPECT_EQ(k, (std::vector<std::string>{"agent_message_chunk", "tool_call", "agent_thought_chunk",
                                             "user_message_chunk", "_nuvex/unstable/session/update",
                                             "_nuvex/unstable/session/update", "_nuvex/unstable/session/update",
                                             "tool_call_update"}));
      auto all = script().notifications();
      EXPECT_EQ(
          all[seen_before_ + 4].params["update"],
          (Json{{"sessionUpdate", "status_message"}, {"status", Json{{"type", "notice"}, {"message", "heads up"}}}}))
          << all[seen_before_ + 4].params.dump();
      EXPECT_EQ(all[seen_before_ + 5].params["update"]["sessionUpdate"], "message_usage");
      EXPECT_EQ(all[seen_before_ + 6].params["update"],
                (Json{{"sessionUpdate", "status_message"},
                      {"status", Json{{"type", "progress"},
                                      {"message", "The provider sent nothing for 3s; trying again (attempt 1 of 3)…"}}}}))
          << all[seen_before_ + 6].params.dump();
    } else {
      EXPECT_EQ(k, (std::vector<std::string>{"agent_message_chunk", "tool_call", "agent_thought_chunk",
                                             "user_message_chunk", "tool_call_update"}));
    }
    acp_agent_.reset();
    client_.reset();
    server_.reset();
  }
}

TEST_F(PromptTurn, TheForwarderStopsAtAStreamErrorOrACreditsNotice) {
  serve({OpenAiReply::text("x")});
  auto agent = acp_agent_->sessions().get_session_agent(session_id_);
  ASSERT_TRUE(agent);
  const auto connection = *acp_agent_->connection().client_connection();

  std::vector<base::Result<turn_types::AgentEvent>> failing;
  failing.emplace_back(std::unexpected(base::Error("socket reset")));
  auto broken =
      forward_agent_stream(acp_agent_->context(), acp_agent_->sessions(), acp_agent_->connection(), session_id_,
                           canned_turn(**agent, session_id_, std::move(failing)), connection, *agent, {},
                           *usage_of(*agent));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().data, Json("Error in agent response stream: socket reset"));

  auto credits = conversation::Message::assistant().with_text("before").with_system_notification_with_data(
      "Out of credits", Json{{"top_up_url", "https://pay.test"}});
  std::vector<base::Result<turn_types::AgentEvent>> items;
  items.emplace_back(turn_types::MessageEvent{credits});
  auto ended =
      forward_agent_stream(acp_agent_->context(), acp_agent_->sessions(), acp_agent_->connection(), session_id_,
                           canned_turn(**agent, session_id_, std::move(items)), connection, *agent, {},
                           *usage_of(*agent));
  ASSERT_FALSE(ended);
  ASSERT_TRUE(script().wait_for_notifications(seen_before_ + 1));
  EXPECT_EQ(jsonrpc::to_json(ended.error()),
            (Json{{"code", -32603},
                  {"message", "Out of credits"},
                  {"data", Json{{"reason", "credits_exhausted"}, {"url", "https://pay.test"}}}}));
  EXPECT_EQ(kinds(turn_updates()), std::vector<std::string>{"agent_message_chunk"});  // what came before is sent

  // A cancelled turn reads nothing more.
  base::CancellationToken cancelled;
  cancelled.cancel();
  std::vector<base::Result<turn_types::AgentEvent>> unread;
  unread.emplace_back(turn_types::MessageEvent{conversation::Message::assistant().with_text("never")});
  auto stopped = forward_agent_stream(acp_agent_->context(), acp_agent_->sessions(), acp_agent_->connection(),
                                      session_id_, canned_turn(**agent, session_id_, std::move(unread), cancelled),
                                      connection, *agent, cancelled, *usage_of(*agent));
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->cancelled);
  EXPECT_EQ(kinds(turn_updates()).size(), 1u);
}

// An answer nobody waits for (asked twice, say, once before and once after
// a load) cannot be handed over; the turn it names is cancelled rather than
// left waiting.
TEST_F(PromptTurn, AnAnswerThatCannotBeSubmittedCancelsTheRun) {
  serve({OpenAiReply::text("x")});
  auto agent = acp_agent_->sessions().get_session_agent(session_id_);
  ASSERT_TRUE(agent);
  script().answer("session/request_permission",
                  Json{{"outcome", Json{{"outcome", "selected"}, {"optionId", "allow_once"}}}});
  base::CancellationToken run;
  ASSERT_TRUE(handle_tool_permission_request(
      *acp_agent_->connection().client_connection(), session_id_,
      PendingToolPermission{"call_x", "shell", Json::object(), {}},
      PermissionAnswerContext{turn::TurnAnswers::for_session(**agent, session_id_), run}));
  EXPECT_TRUE(run.wait_for(std::chrono::seconds(30)));
}

// With the state machine a load takes up the turn that stopped for a
// question: announced as a "resume_" run, asked again, run on once answered.
TEST_F(PromptTurn, ALoadTakesUpATurnThatWaitsForAnAnswer) {
  ScopedEnv machine("NUVEX_STATE_MACHINE", "1");
  turn::machine::register_state_machine_engine();
  struct Unregister {
    ~Unregister() { turn::seam::register_engine(nullptr); }
  } unregister;
  serve({OpenAiReply::text("carried on")});
  auto& store = *acp_agent_->context().session_manager;
  mcp::CallToolRequestParams call;
  call.name = "shell";
  call.arguments = Json{{"command", "true"}};
  ASSERT_TRUE(store.add_message(session_id_, conversation::Message::user().with_text("go"), {}));
  ASSERT_TRUE(store.add_message(session_id_, conversation::Message::assistant().with_tool_request("call_1", call), {}));
  ASSERT_TRUE(store.add_message(session_id_,
                                conversation::Message::assistant().with_content(conversation::ActionRequired{
                                    conversation::ToolConfirmationAction{"call_1", "shell", Json::object(), {}}}),
                                {}));
  script().answer("session/request_permission",
                  Json{{"outcome", Json{{"outcome", "selected"}, {"optionId", "reject_once"}}}});

  acp_sdk::LoadSessionRequest load;
  load.session_id = session_id_;
  load.cwd = root().string();
  auto loaded = (*client_)->load_session(load);
  ASSERT_TRUE(loaded) << error_of(loaded).dump();
  ASSERT_TRUE(script().wait_for_requests(1));
  EXPECT_EQ(script().requests()[0].params["toolCall"]["toolCallId"], "call_1");

  // The resumed turn ends by announcing that no run is active any more.
  std::string resumed_run;
  bool ended = false;
  std::string text;
  for (std::size_t count = seen_before_ + 1; !ended; ++count) {
    ASSERT_TRUE(script().wait_for_notifications(count)) << Json(turn_updates()).dump();
    resumed_run.clear();
    text.clear();
    for (const auto& u : turn_updates()) {
      if (!u.is_object()) continue;
      if (u["sessionUpdate"] == "agent_message_chunk") text += u["content"]["text"].get<std::string>();
      if (u["sessionUpdate"] != "session_info_update" || !u["_meta"]["nuvex"].contains("activeRunId")) continue;
      const Json& id = u["_meta"]["nuvex"]["activeRunId"];
      if (id.is_string()) resumed_run = id;
      ended = id.is_null() && !resumed_run.empty();
    }
  }
  EXPECT_TRUE(resumed_run.starts_with("resume_")) << resumed_run;
  EXPECT_EQ(text, "carried on");
  EXPECT_FALSE(acp_agent_->context().active_runs->agent_run(session_id_));
}

// Without the state machine a load only asks again for what still waits.
TEST_F(PromptTurn, ALoadAsksAgainForPermissionsStillPending) {
  ScopedEnv classic("NUVEX_STATE_MACHINE", "0");
  serve({OpenAiReply::text("x")});
  auto& store = *acp_agent_->context().session_manager;
  ASSERT_TRUE(store.add_message(session_id_, conversation::Message::user().with_text("clean up"), {}));
  auto asking = conversation::Message::assistant().with_content(conversation::ActionRequired{
      conversation::ToolConfirmationAction{"call_9", "shell", Json{{"command", "rm -r build"}}, "Allow?"}});
  ASSERT_TRUE(store.add_message(session_id_, asking, {}));
  auto answered = conversation::Message::assistant().with_content(
      conversation::ActionRequired{conversation::ToolConfirmationAction{"call_8", "shell", Json::object(), {}}});
  ASSERT_TRUE(store.add_message(session_id_, answered, {}));
  ASSERT_TRUE(store.add_message(
      session_id_,
      conversation::Message::user().with_content(conversation::ActionRequired{
          conversation::ToolConfirmationResponseAction{"call_8", conversation::Permission::AllowOnce}}),
      {}));

  script().answer("session/request_permission", Json{{"outcome", Json{{"outcome", "cancelled"}}}});
  acp_sdk::LoadSessionRequest load;
  load.session_id = session_id_;
  load.cwd = root().string();
  auto loaded = (*client_)->load_session(load);
  ASSERT_TRUE(loaded) << error_of(loaded).dump();
  ASSERT_TRUE(script().wait_for_requests(1));
  auto requests = script().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].params["toolCall"]["toolCallId"], "call_9");
  EXPECT_EQ(requests[0].params["toolCall"]["title"], "shell · rm -r build");
  EXPECT_EQ(requests[0].params["toolCall"]["content"][0]["content"]["text"], "Allow?");
}

}  // namespace
}  // namespace nuvex::acp
