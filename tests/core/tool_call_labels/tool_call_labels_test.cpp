#include "core/tool_call_labels/tool_call_labels.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "core/session/session_fixture.hpp"
#include "fakes/scripted_provider.hpp"

namespace nuvex::tool_call_labels {
namespace {

using conversation::Message;
using conversation::ToolChainSummary;
using conversation::ToolRequest;
using fakes::ScriptedProvider;
using provider_types::ModelConfig;
using provider_types::ProviderError;

ScriptedProvider::Reply text_reply(std::string text) {
  return std::vector<provider_types::MessageStreamItem>{provider_types::MessageStreamChunk{
      Message::assistant().with_text(text), conversation::ProviderUsage("label-model", {})}};
}

ScriptedProvider::Reply failure() { return std::unexpected(ProviderError::server_error("busy")); }

mcp::CallToolRequestParams call(std::string name, std::optional<base::Json> arguments) {
  mcp::CallToolRequestParams c;
  c.name = std::move(name);
  c.arguments = std::move(arguments);
  return c;
}

ToolRequest request(std::string id, std::string name, std::optional<base::Json> arguments) {
  return ToolRequest{std::move(id), call(std::move(name), std::move(arguments)), std::nullopt, std::nullopt};
}

ToolRequest broken_request(std::string id) {
  return ToolRequest{std::move(id), std::unexpected(mcp::ErrorData{-32602, "bad arguments", std::nullopt}),
                     std::nullopt, std::nullopt};
}

std::string text_of(const Message& m) { return m.as_concat_text(); }

// ---- Argument text and chain steps ----------------------------------------------------------

TEST(ArgumentText, CompactJsonOrNothing) {
  EXPECT_EQ(argument_text(call("t", std::nullopt), 300), "");
  EXPECT_EQ(argument_text(call("t", base::Json::object()), 300), "{}");
  EXPECT_EQ(argument_text(call("t", base::Json{{"path", "src"}, {"depth", 2}}), 300), R"({"path":"src","depth":2})");
}

TEST(ArgumentText, LimitInBytesCutInCharacters) {
  // {"k":"…"} is 8 bytes of framing around the value.
  const auto args_of_size = [](std::size_t bytes) { return base::Json{{"k", std::string(bytes - 8, 'a')}}; };
  const std::string exact = argument_text(call("t", args_of_size(300)), 300);
  EXPECT_EQ(exact.size(), 300u);
  EXPECT_EQ(exact, base::to_compact(args_of_size(300)));

  const std::string over = argument_text(call("t", args_of_size(301)), 300);
  EXPECT_EQ(over, base::to_compact(args_of_size(301)).substr(0, 297) + "...\u2026");

  // 150 two-byte characters: 310 bytes but only 160 characters, so only the mark is added.
  std::string wide;
  for (int i = 0; i < 150; ++i) wide += "\u00e9";
  const base::Json args{{"k", wide}};
  EXPECT_EQ(argument_text(call("t", args), 300), base::to_compact(args) + "\u2026");
}

TEST(PrepareToolChainSteps, SkipsUnreadableCallsAndCutsAt200Bytes) {
  const base::Json long_args{{"command", std::string(300, 'x')}};
  const auto steps = prepare_tool_chain_steps(
      {request("a", "shell", long_args), broken_request("b"), request("c", "read", std::nullopt)});
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].tool_name, "shell");
  EXPECT_EQ(steps[0].arguments, base::to_compact(long_args).substr(0, 197) + "...\u2026");
  EXPECT_EQ(steps[1], (ToolChainStep{"read", ""}));
}

// ---- Asking the model -------------------------------------------------------------------------

class ToolCallLabelsTest : public session::testing::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    session_id_ = create("labels").id;
    provider_->policy = ScriptedProvider::fast_policy(0);
  }

  // Stores an assistant message holding `requests`, as the turn loop does.
  void store_requests(const std::vector<ToolRequest>& requests) {
    Message m = Message::assistant();
    for (const auto& r : requests) m = std::move(m).with_tool_request(r.id, r.tool_call);
    auto added = manager().add_message(session_id_, m, token_);
    ASSERT_TRUE(added) << added.error().full_message();
  }

  // The stored request `id` as read back from the store.
  std::optional<ToolRequest> stored_request(std::string_view id) {
    auto session = manager().get_session(session_id_, true, token_);
    EXPECT_TRUE(session) << session.error().full_message();
    if (!session || !session->conversation) return std::nullopt;
    for (const auto& message : session->conversation->messages()) {
      for (const auto& block : message.content) {
        if (const auto* r = block.as<ToolRequest>(); r && r->id == id) return *r;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> title(const ToolRequest& r) {
    return generate_tool_title(provider_, model_config_, manager(), session_id_, r, token_);
  }
  std::optional<ToolChainSummary> chain(const std::vector<ToolRequest>& requests) {
    return generate_tool_chain_summary(provider_, model_config_, manager(), session_id_, requests, token_);
  }

  std::string session_id_;
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  base::Result<ModelConfig> model_config_ = ModelConfig("label-model");
};

TEST_F(ToolCallLabelsTest, TitleRequestAndStoredTitle) {
  const auto r = request("call_1", "developer__shell", base::Json{{"command", "ls src"}});
  store_requests({r});
  provider_->replies = {text_reply("  listing files in src directory\n")};

  EXPECT_EQ(title(r), "listing files in src directory");

  const auto calls = provider_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].system, TOOL_TITLE_INSTRUCTION);
  EXPECT_EQ(calls[0].system.size(), 195u);
  ASSERT_EQ(calls[0].messages.size(), 1u);
  EXPECT_EQ(calls[0].messages[0].role, conversation::Role::User);
  EXPECT_EQ(text_of(calls[0].messages[0]), "Tool: developer__shell\nArguments: {\"command\":\"ls src\"}");
  EXPECT_TRUE(calls[0].tools.empty());
  EXPECT_EQ(calls[0].model_config.model_name, "label-model");
  EXPECT_EQ(calls[0].session_id, session_id_);

  auto stored = stored_request("call_1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->generated_title(), "listing files in src directory");
}

TEST_F(ToolCallLabelsTest, CallWithoutArgumentsShowsAnEmptyArgumentsLine) {
  provider_->replies = {text_reply("checking status")};
  EXPECT_EQ(title(request("call_1", "status", std::nullopt)), "checking status");
  EXPECT_EQ(text_of(provider_->calls().at(0).messages.at(0)), "Tool: status\nArguments: ");
}

TEST_F(ToolCallLabelsTest, ReplyTextsAreJoinedWithoutSeparator) {
  provider_->replies = {std::vector<provider_types::MessageStreamItem>{provider_types::MessageStreamChunk{
      Message::assistant().with_text(" reading ").with_text("config files "), std::nullopt}}};
  EXPECT_EQ(title(request("call_1", "read", std::nullopt)), "reading config files");
  EXPECT_EQ(provider_->calls().size(), 1u);
}

TEST_F(ToolCallLabelsTest, BlankReplyIsRetriedOnce) {
  provider_->replies = {text_reply(" \n\t "), text_reply("reading project configuration")};
  EXPECT_EQ(title(request("call_1", "read", std::nullopt)), "reading project configuration");
  EXPECT_EQ(provider_->calls().size(), 2u);
}

TEST_F(ToolCallLabelsTest, FailedRequestIsRetriedOnce) {
  provider_->replies = {failure(), text_reply("checking network connectivity")};
  EXPECT_EQ(title(request("call_1", "ping", std::nullopt)), "checking network connectivity");
  EXPECT_EQ(provider_->calls().size(), 2u);
}

TEST_F(ToolCallLabelsTest, TwoFailedAttemptsGiveNothingAndStoreNothing) {
  const auto r = request("call_1", "read", std::nullopt);
  store_requests({r});
  provider_->replies = {failure(), text_reply("")};
  base::log::Capture log;
  EXPECT_EQ(title(r), std::nullopt);
  EXPECT_EQ(provider_->calls().size(), 2u);
  EXPECT_EQ(stored_request("call_1")->generated_title(), std::nullopt);
  EXPECT_TRUE(log.records().empty()) << "a failed completion is not logged";
}

// Cancels the caller's token during its first call, which then fails.
class CancellingProvider : public ScriptedProvider {
 public:
  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const ModelConfig& model_config, std::string_view system, const std::vector<Message>& messages,
      const std::vector<mcp::Tool>& tools, const base::CancellationToken& token) const override {
    token.cancel();
    return ScriptedProvider::stream(model_config, system, messages, tools, token);
  }
};

TEST_F(ToolCallLabelsTest, CancelDuringThePauseEndsWithoutSecondAttempt) {
  auto provider = std::make_shared<CancellingProvider>();
  provider->replies = {failure()};
  base::CancellationToken token;
  EXPECT_EQ(complete_label(*provider, ModelConfig("m"), session_id_, TOOL_TITLE_INSTRUCTION,
                           Message::user().with_text("Tool: x\nArguments: "), token),
            std::nullopt);
  EXPECT_EQ(provider->calls().size(), 1u);
}

TEST_F(ToolCallLabelsTest, NoProviderNoModelOrUnreadableCallGiveNothing) {
  provider_->replies = {text_reply("never asked")};
  EXPECT_EQ(
      generate_tool_title(nullptr, model_config_, manager(), session_id_, request("a", "read", std::nullopt), token_),
      std::nullopt);
  const base::Result<ModelConfig> no_model = base::fail("no model configured");
  EXPECT_EQ(
      generate_tool_title(provider_, no_model, manager(), session_id_, request("a", "read", std::nullopt), token_),
      std::nullopt);
  EXPECT_EQ(title(broken_request("a")), std::nullopt);
  EXPECT_TRUE(provider_->calls().empty());
}

TEST_F(ToolCallLabelsTest, TitleOfOverLongArguments) {
  provider_->replies = {text_reply("writing a file")};
  const base::Json args{{"content", std::string(400, 'z')}};
  EXPECT_EQ(title(request("a", "write", args)), "writing a file");
  EXPECT_EQ(text_of(provider_->calls().at(0).messages.at(0)),
            "Tool: write\nArguments: " + base::to_compact(args).substr(0, 297) + "...\u2026");
}

TEST_F(ToolCallLabelsTest, FailedStoreIsLoggedAndTitleStillReturned) {
  provider_->replies = {text_reply("reading a file")};
  exec("DROP TABLE messages");
  base::log::Capture log;
  EXPECT_EQ(title(request("call_9", "read", std::nullopt)), "reading a file");
  ASSERT_EQ(log.records().size(), 1u);
  const auto& record = log.records()[0];
  EXPECT_EQ(record.level, base::log::Level::Warn);
  EXPECT_TRUE(record.message.starts_with("tool call title: persist failed for call_9: ")) << record.message;
  EXPECT_NE(record.message.find("no such table"), std::string::npos) << record.message;
  EXPECT_EQ(record.fields, (std::vector<std::pair<std::string, std::string>>{{"target", "nuvex::tool_call_labels"}}));
}

// ---- Chains -----------------------------------------------------------------------------------

TEST_F(ToolCallLabelsTest, ChainRequestCountAndStoreOnTheAnchor) {
  const std::vector<ToolRequest> requests = {request("c1", "read", base::Json{{"path", "a.toml"}}),
                                             broken_request("c2"), request("c3", "write", std::nullopt),
                                             request("c4", "shell", base::Json{{"command", "make"}})};
  store_requests(requests);
  provider_->replies = {text_reply("refactored config loading")};

  const auto summary = chain(requests);
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, (ToolChainSummary{"refactored config loading", 4}));

  const auto calls = provider_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].system, TOOL_CHAIN_INSTRUCTION);
  EXPECT_EQ(calls[0].system.size(), 196u);
  EXPECT_EQ(text_of(calls[0].messages.at(0)),
            "Tool call sequence:\n"
            "Step 1: read {\"path\":\"a.toml\"}\n"
            "Step 2: write \n"
            "Step 3: shell {\"command\":\"make\"}\n");
  EXPECT_EQ(calls[0].session_id, session_id_);

  EXPECT_EQ(stored_request("c1")->generated_chain_summary(), summary);
  EXPECT_EQ(stored_request("c3")->generated_chain_summary(), std::nullopt);
}

TEST_F(ToolCallLabelsTest, ChainOfFewerThanTwoReadableCallsGetsNothing) {
  provider_->replies = {text_reply("never asked")};
  EXPECT_EQ(chain({request("c1", "read", std::nullopt)}), std::nullopt);
  EXPECT_EQ(chain({broken_request("c1"), request("c2", "read", std::nullopt), broken_request("c3")}), std::nullopt);
  EXPECT_TRUE(provider_->calls().empty());
}

TEST_F(ToolCallLabelsTest, ChainWithoutModelGetsNothing) {
  const std::vector<ToolRequest> requests = {request("c1", "read", std::nullopt), request("c2", "read", std::nullopt)};
  EXPECT_EQ(generate_tool_chain_summary(nullptr, model_config_, manager(), session_id_, requests, token_),
            std::nullopt);
  provider_->replies = {failure()};
  EXPECT_EQ(chain(requests), std::nullopt);
  EXPECT_EQ(provider_->calls().size(), 2u);
}

TEST_F(ToolCallLabelsTest, FailedChainStoreIsLoggedAndSummaryStillReturned) {
  provider_->replies = {text_reply("scanned for security issues")};
  exec("DROP TABLE messages");
  base::log::Capture log;
  const auto summary = chain({request("c1", "grep", std::nullopt), request("c2", "grep", std::nullopt)});
  EXPECT_EQ(summary, (ToolChainSummary{"scanned for security issues", 2}));
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_TRUE(log.records()[0].message.starts_with("tool chain summary: persist failed for chain anchored at c1: "))
      << log.records()[0].message;
}

}  // namespace
}  // namespace nuvex::tool_call_labels
