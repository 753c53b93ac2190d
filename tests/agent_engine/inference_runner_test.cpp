// The inference step against a scripted provider: streaming, the stored
// reply, usage, empty replies, provider failures and cancellation.

#include "agent_engine/inference.hpp"

#include <gtest/gtest.h>

#include "agent_engine/memory_session.hpp"
#include "base/log.hpp"
#include "fakes/scripted_provider.hpp"

namespace nuvex::agent_engine::testing {
namespace {

using fakes::ScriptedProvider;
using provider_types::MessageStreamItem;
using provider_types::ProviderError;
using Runner = InferenceRunner<MemorySession, MemoryEffect>;

MessageStreamItem chunk(Message m) { return provider_types::MessageStreamChunk{std::move(m), std::nullopt}; }
MessageStreamItem usage_item(std::int32_t output) {
  conversation::Usage u;
  u.output_tokens = output;
  return provider_types::MessageStreamChunk{std::nullopt, conversation::ProviderUsage("model-x", u)};
}
Message reply_text(std::string text, std::string id = "r1") { return Message::assistant().with_text(text).with_id(id); }
Message tool_call(std::string id, std::string name, std::string message_id = "r1") {
  mcp::CallToolRequestParams params;
  params.name = std::move(name);
  return Message::assistant().with_tool_request(std::move(id), params).with_id(std::move(message_id));
}

class RecordingSpan : public InferenceSpan {
 public:
  explicit RecordingSpan(std::vector<std::string>* log) : log_(log) {}
  void record_usage(const conversation::ProviderUsage& u) override {
    log_->push_back("usage " + std::to_string(u.usage.output_tokens.value_or(-1)));
  }
  void record_error_type(std::string_view type) override { log_->push_back("error " + std::string(type)); }

 private:
  std::vector<std::string>* log_;
};

class RecordingTelemetry : public InferenceTelemetry {
 public:
  std::vector<std::string> log;
  std::unique_ptr<InferenceSpan> open_span(const provider_types::Provider& p,
                                           const provider_types::ModelConfig& c) override {
    log.push_back("open " + p.get_name() + " " + c.model_name);
    return std::make_unique<RecordingSpan>(&log);
  }
};

struct Fixture {
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<RecordingTelemetry> telemetry = std::make_shared<RecordingTelemetry>();
  std::shared_ptr<InferenceRequestPreparer<MemorySession>> preparer;
  base::CancellationToken token;
  MemorySession session;
  std::vector<turn_types::AgentEvent> events;

  Fixture() { session.conversation = kickoff_conversation(); }

  void script(std::vector<MessageStreamItem> items) { provider->replies.push_back(std::move(items)); }

  Runner runner() { return Runner(provider, provider_types::ModelConfig("model-x"), preparer, telemetry); }

  base::Result<MemoryResult> infer(InferenceInput input = {}) {
    auto r = runner();
    auto [emitter, rx] = make_event_channel(token, 1024);
    auto result = r.infer(session, *session.conversation, std::move(input), emitter);
    while (auto e = rx.try_recv()) events.push_back(std::move(*e));
    return result;
  }

  std::vector<Message> emitted() const {
    std::vector<Message> out;
    for (const auto& e : events)
      if (const auto* m = std::get_if<turn_types::MessageEvent>(&e)) out.push_back(m->message);
    return out;
  }
};

// "usage N" for a usage effect, the text of an appended message otherwise.
std::vector<std::string> describe(const std::vector<MemoryEffect>& effects) {
  std::vector<std::string> out;
  for (const auto& e : effects) {
    if (const auto* u = e.usage()) {
      out.push_back("usage " + std::to_string(u->usage.output_tokens.value_or(-1)));
    } else if (const auto* m = e.appended()) {
      std::string text = m->as_concat_text();
      if (m->error_kind()) text = "error";
      out.push_back(text.empty() ? "(empty)" : text);
    }
  }
  return out;
}

TEST(InferenceRunner, StreamsChunksAndStoresTheMergedReplyAfterItsUsage) {
  Fixture f;
  f.script({chunk(reply_text("Hel")), chunk(reply_text("lo")), usage_item(5), usage_item(7)});
  auto result = f.infer();
  ASSERT_TRUE(result) << result.error().full_message();
  ASSERT_TRUE(*result);
  EXPECT_FALSE((*result)->done);
  EXPECT_EQ(describe((*result)->effects), (std::vector<std::string>{"usage 7", "Hello"}));
  const auto emitted = f.emitted();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].as_concat_text(), "Hel");
  EXPECT_EQ(emitted[1].id, "r1");
  // Both reports reach the span; only the last is stored.
  EXPECT_EQ(f.telemetry->log, (std::vector<std::string>{"open scripted model-x", "usage 5", "usage 7"}));
  const auto& stored = *(*result)->effects[1].appended();
  ASSERT_TRUE(stored.metadata.inference);
  EXPECT_EQ(stored.metadata.inference->provider, "scripted");
  EXPECT_EQ(stored.metadata.inference->requested_model, "model-x");
  // The provider got the turn and the identity preparer's prompt.
  const auto calls = f.provider->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].messages.size(), 1u);
}

TEST(InferenceRunner, ARepeatedToolRequestIsDroppedAndItsEmptyChunkNotEmitted) {
  Fixture f;
  f.script({chunk(tool_call("t1", "shell")), chunk(tool_call("t1", "shell")), chunk(tool_call("t2", "read"))});
  auto result = f.infer();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(f.emitted().size(), 2u);
  ASSERT_EQ((*result)->effects.size(), 1u);
  const auto& stored = *(*result)->effects[0].appended();
  EXPECT_EQ(stored.get_tool_request_ids(), (std::set<std::string>{"t1", "t2"}));
  EXPECT_EQ(stored.content.size(), 2u);
}

TEST(InferenceRunner, ThinkingRepeatedWithALaterToolCallIsDropped) {
  Fixture f;
  Message first = tool_call("t1", "shell", "a").with_thinking("plan", "sig");
  Message second = tool_call("t2", "shell", "b").with_thinking("plan", "sig").with_thinking("new", "sig2");
  f.script({chunk(first), chunk(second)});
  auto result = f.infer();
  ASSERT_TRUE(result && *result);
  ASSERT_EQ((*result)->effects.size(), 2u);
  const auto& later = *(*result)->effects[1].appended();
  int thinking = 0;
  for (const auto& b : later.content)
    if (const auto* t = b.as<conversation::ThinkingContent>()) {
      ++thinking;
      EXPECT_EQ(t->thinking, "new");
    }
  EXPECT_EQ(thinking, 1);
}

TEST(InferenceRunner, AnEmptyReplyGivesTheNoticeAndEndsTheTurn) {
  struct Case {
    const char* name;
    std::vector<MessageStreamItem> items;
    std::vector<std::string> effects;
  };
  const std::string notice(kEmptyResponseNotice);
  const std::vector<Case> cases = {
      {"usage only", {usage_item(1)}, {"usage 1", "error"}},
      {"nothing at all", {}, {"error"}},
      {"blank text", {chunk(reply_text("  \n\t ")), usage_item(2)}, {"usage 2", "error"}},
      {"blank unsigned thinking", {chunk(Message::assistant().with_thinking(" ", "").with_id("r1"))}, {"error"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.script(c.items);
    auto result = f.infer();
    ASSERT_TRUE(result && *result) << c.name;
    EXPECT_TRUE((*result)->done) << c.name;
    EXPECT_EQ(describe((*result)->effects), c.effects) << c.name;
    ASSERT_FALSE(f.emitted().empty()) << c.name;
    // An error for the user, hidden from the model: no answer of its own.
    const auto emitted = f.emitted();
    const Message& shown = emitted.back();
    ASSERT_EQ(shown.content.size(), 1u) << c.name;
    const auto* error = shown.content[0].as<conversation::ErrorContent>();
    ASSERT_NE(error, nullptr) << c.name;
    EXPECT_EQ(error->message, notice) << c.name;
    EXPECT_FALSE(shown.metadata.agent_visible) << c.name;
  }
}

TEST(InferenceRunner, AnEmptyReplyCutOffAtTheTokenLimitIsStored) {
  Fixture f;
  Message cut = Message::assistant().with_id("r1");
  cut.metadata.output_token_limit_reached = true;
  f.script({chunk(cut)});
  auto result = f.infer();
  ASSERT_TRUE(result && *result);
  EXPECT_FALSE((*result)->done);
  ASSERT_EQ((*result)->effects.size(), 1u);
  EXPECT_TRUE((*result)->effects[0].appended()->metadata.output_token_limit_reached);
  EXPECT_EQ(f.emitted().size(), 1u);
}

TEST(InferenceRunner, AnEmptyReplyAfterToolResultsIsStoredHidden) {
  Fixture f;
  f.session.conversation->push(tool_call("t1", "shell", "a1"));
  Message results = Message::user().with_id("tr");
  results.add_tool_response_with_metadata("t1", mcp::CallToolResult{}, std::nullopt);
  f.session.conversation->push(results);
  f.script({chunk(reply_text(" ")), usage_item(1)});
  auto result = f.infer();
  ASSERT_TRUE(result && *result);
  EXPECT_FALSE((*result)->done);
  ASSERT_EQ(describe((*result)->effects), (std::vector<std::string>{"usage 1", "(empty)"}));
  const auto& hidden = *(*result)->effects[1].appended();
  EXPECT_TRUE(hidden.content.empty());
  EXPECT_FALSE(hidden.metadata.user_visible);
  EXPECT_TRUE(hidden.metadata.agent_visible);
  EXPECT_EQ(hidden.role, conversation::Role::Assistant);
  // The stored message keeps the model no longer asked.
  Conversation after = *f.session.conversation;
  after.messages().push_back(hidden);
  EXPECT_FALSE(inference::should_infer(after, after.size()));
}

TEST(InferenceRunner, AStreamErrorKeepsUsageAndChunksBeforeTheErrorMessage) {
  Fixture f;
  f.script({chunk(reply_text("one", "a")), usage_item(3), chunk(reply_text("two", "b")),
            std::unexpected(ProviderError::server_error("boom"))});
  base::log::Capture capture;
  auto result = f.infer();
  ASSERT_TRUE(result && *result);
  EXPECT_FALSE((*result)->done);
  EXPECT_EQ(describe((*result)->effects), (std::vector<std::string>{"usage 3", "one", "two", "error"}));
  EXPECT_EQ(f.emitted().size(), 3u);
  EXPECT_EQ(f.telemetry->log.back(), "error " + std::string(ProviderError::server_error("boom").telemetry_type()));
  bool logged = false;
  for (const auto& r : capture.records())
    logged |= r.level == base::log::Level::Error && r.message.starts_with("LLM provider error: ");
  EXPECT_TRUE(logged);
}

TEST(InferenceRunner, AStreamThatCannotOpenStoresTheErrorMessage) {
  Fixture f;
  f.provider->replies.push_back(std::unexpected(ProviderError::rate_limit_exceeded("slow down")));
  auto result = f.infer();
  ASSERT_TRUE(result && *result);
  EXPECT_FALSE((*result)->done);
  EXPECT_EQ(describe((*result)->effects), std::vector<std::string>{"error"});
  ASSERT_EQ(f.emitted().size(), 1u);
  EXPECT_TRUE(f.emitted()[0].error_kind());
}

// A stream that hands out a tool call, then is cancelled by its consumer.
class CancellingProvider : public ScriptedProvider {
 public:
  base::CancellationToken* token = nullptr;
  provider_types::ProviderResult<provider_types::MessageStream> stream(const provider_types::ModelConfig&,
                                                                       std::string_view, const std::vector<Message>&,
                                                                       const std::vector<mcp::Tool>&,
                                                                       const base::CancellationToken&) const override {
    return provider_types::MessageStream(
        [this, n = 0](const base::CancellationToken&) mutable -> std::optional<MessageStreamItem> {
          if (n++ == 0) return chunk(tool_call("t1", "shell"));
          token->cancel();
          return chunk(reply_text("never seen", "late"));
        });
  }
};

TEST(InferenceRunner, CancellationMidStreamAnswersTheOpenToolCall) {
  Fixture f;
  auto provider = std::make_shared<CancellingProvider>();
  provider->token = &f.token;
  f.provider = provider;
  auto result = f.infer();
  ASSERT_TRUE(result && *result);
  ASSERT_EQ((*result)->effects.size(), 2u);
  EXPECT_TRUE((*result)->effects[0].appended()->get_tool_request_ids().contains("t1"));
  const auto& closing = *(*result)->effects[1].appended();
  EXPECT_EQ(closing.role, conversation::Role::User);
  ASSERT_EQ(closing.content.size(), 1u);
  const auto* response = closing.content[0].as<conversation::ToolResponse>();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->id, "t1");
  ASSERT_FALSE(response->tool_result);
  EXPECT_EQ(response->tool_result.error().message, "Tool call was cancelled before execution");
  EXPECT_EQ(f.emitted().size(), 2u);
}

class ResumingProvider : public ScriptedProvider {
 public:
  mutable std::vector<std::string> resumed;
  provider_types::ProviderResult<void> resume(std::string_view id, const base::CancellationToken&) const override {
    resumed.emplace_back(id);
    return std::unexpected(ProviderError::execution_error("gone"));
  }
};

TEST(InferenceRunner, AFailedResumeIsLoggedAndTheCallStillMade) {
  Fixture f;
  auto provider = std::make_shared<ResumingProvider>();
  f.provider = provider;
  Message earlier = Message::assistant().with_text("before").with_id("a0");
  earlier.metadata.inference = conversation::InferenceMetadata{"scripted", "model-x", std::nullopt, "ps-1"};
  Conversation c;
  c.push(Message::user().with_text("first").with_id("u0"));
  c.push(earlier);
  c.push(Message::user().with_text("again").with_id("u1"));
  f.session.conversation = c;
  f.script({chunk(reply_text("ok"))});
  base::log::Capture capture;
  auto result = f.infer();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(provider->resumed, std::vector<std::string>{"ps-1"});
  EXPECT_EQ(provider->calls().size(), 1u);
  int warnings = 0;
  for (const auto& r : capture.records())
    if (r.message == "Could not resume provider session; continuing with a handoff") {
      ++warnings;
      EXPECT_EQ(r.target, "nuvex_agent::inference");
    }
  EXPECT_EQ(warnings, 1);
}

class AddingPreparer : public IdentityInferenceRequestPreparer<MemorySession> {
 public:
  base::Result<InferenceRequest> prepare(const MemorySession& s, const Conversation& c, InferenceInput in) override {
    auto request = NUVEX_TRY(IdentityInferenceRequestPreparer::prepare(s, c, std::move(in)));
    request.messages.push_back(Message::user().with_text("context for the model"));
    return request;
  }
};

TEST(InferenceRunner, ExtraRequestMessagesAreSentAndStoredButNotEmitted) {
  Fixture f;
  f.preparer = std::make_shared<AddingPreparer>();
  f.script({chunk(reply_text("answer"))});
  InferenceInput input;
  input.prompt_parts = {{"a", "You help."}, {"b", "Be brief."}};
  input.moim_parts = {"dropped"};
  auto result = f.infer(std::move(input));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(describe((*result)->effects), (std::vector<std::string>{"context for the model", "answer"}));
  ASSERT_EQ(f.emitted().size(), 1u);
  EXPECT_EQ(f.emitted()[0].as_concat_text(), "answer");
  const auto calls = f.provider->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].system, "You help.\n\nBe brief.");
  // Merged into the kickoff: both are user messages.
  ASSERT_EQ(calls[0].messages.size(), 1u);
  EXPECT_NE(calls[0].messages[0].as_concat_text().find("context for the model"), std::string::npos);
}

TEST(InferenceRunner, AppliesOnlyWhenTheModelIsDue) {
  Fixture f;
  auto r = f.runner();
  EXPECT_TRUE(r.applies(*f.session.conversation));
  Conversation answered = *f.session.conversation;
  answered.push(reply_text("done"));
  EXPECT_FALSE(r.applies(answered));
  Conversation failed = *f.session.conversation;
  failed.push(Message::from_provider_error(ProviderError::server_error("x")));
  EXPECT_FALSE(r.applies(failed));
  EXPECT_FALSE(r.applies(Conversation()));
  // infer repeats the check.
  f.session.conversation = answered;
  auto result = f.infer();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

TEST(InferenceRunner, CancelKeepsAReplyOrAnswersOpenToolRequests) {
  Fixture f;
  auto r = f.runner();
  auto [emitter, rx] = make_event_channel(f.token);
  auto pass = r.cancel(f.session, *f.session.conversation, MemoryResult(), emitter);
  ASSERT_TRUE(pass);
  EXPECT_FALSE(*pass);
  auto kept = r.cancel(f.session, *f.session.conversation, answer({}, false), emitter);
  ASSERT_TRUE(kept && *kept);
  Conversation open = *f.session.conversation;
  open.push(tool_call("t9", "shell", "a9"));
  auto closing = r.cancel(f.session, open, MemoryResult(), emitter);
  ASSERT_TRUE(closing && *closing);
  ASSERT_EQ((*closing)->effects.size(), 1u);
  EXPECT_EQ((*closing)->effects[0].appended()->get_tool_response_ids(), std::set<std::string>{"t9"});
  EXPECT_TRUE(rx.try_recv());
}

}  // namespace
}  // namespace nuvex::agent_engine::testing
