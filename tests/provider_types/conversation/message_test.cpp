#include "provider_types/conversation/message.hpp"

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "provider_types/provider_error.hpp"

namespace nuvex::conversation {
namespace {

using provider_types::ProviderError;

const std::string kTag = "\xF3\xA0\x80\x81";  // U+E0001, a Unicode tag character

mcp::CallToolRequestParams call(std::string name, std::optional<Json> arguments = std::nullopt) {
  mcp::CallToolRequestParams p;
  p.name = std::move(name);
  p.arguments = std::move(arguments);
  return p;
}

ToolRequest request(std::string name, std::optional<Json> meta = std::nullopt) {
  return ToolRequest{"call_1", call(std::move(name)), std::nullopt, std::move(meta)};
}

mcp::Annotations audience(std::vector<Role> roles) {
  mcp::Annotations a;
  a.audience = std::move(roles);
  return a;
}

mcp::TextContent text_item(std::string text, std::optional<mcp::Annotations> annotations = std::nullopt) {
  mcp::TextContent t;
  t.text = std::move(text);
  t.annotations = std::move(annotations);
  return t;
}

mcp::CallToolResult result_of(std::vector<mcp::Content> items) {
  mcp::CallToolResult r;
  r.content = std::move(items);
  return r;
}

mcp::ErrorData error_data(std::string message) {
  mcp::ErrorData e;
  e.code = mcp::kInternalErrorCode;
  e.message = std::move(message);
  return e;
}

std::vector<std::string> texts(const Message& m) {
  std::vector<std::string> out;
  for (const auto& b : m.content) out.push_back(b.display_text());
  return out;
}

TEST(MessageBuild, ConstructorsStartEmptyWithDefaultMetadataAndTheCurrentTime) {
  const auto before = base::unix_now_seconds();
  const auto user = Message::user();
  const auto assistant = Message::assistant();
  const auto after = base::unix_now_seconds();
  EXPECT_EQ(user.role, Role::User);
  EXPECT_EQ(assistant.role, Role::Assistant);
  EXPECT_GE(user.created, before);
  EXPECT_LE(user.created, after);
  EXPECT_EQ(user.id, std::nullopt);
  EXPECT_EQ(user.metadata, MessageMetadata{});
  EXPECT_TRUE(user.metadata.user_visible && user.metadata.agent_visible);

  EXPECT_FALSE(user.is_tool_call());
  EXPECT_FALSE(user.is_tool_response());
  EXPECT_EQ(user.error_kind(), std::nullopt);
  EXPECT_EQ(user.as_concat_text(), "");
  EXPECT_TRUE(user.get_tool_request_ids().empty());
  EXPECT_TRUE(user.get_tool_response_ids().empty());
}

TEST(MessageBuild, GeneratedIds) {
  const auto id = Message::generate_id();
  ASSERT_EQ(id.size(), 40u);
  EXPECT_TRUE(id.starts_with("msg_")) << id;
  for (std::size_t i = 4; i < id.size(); ++i) {
    const bool hyphen = i == 12 || i == 17 || i == 22 || i == 27;
    EXPECT_TRUE(hyphen ? id[i] == '-' : std::isxdigit(id[i]) && !std::isupper(id[i])) << id;
  }
  EXPECT_EQ(id[18], '4') << id;  // the version
  EXPECT_NE(id, Message::generate_id());

  auto replaced = Message::user().with_id("old").with_generated_id();
  EXPECT_TRUE(replaced.id->starts_with("msg_"));
  EXPECT_EQ(Message::user().with_id("old").with_generated_id_if_missing().id, "old");
  EXPECT_TRUE(Message::user().with_generated_id_if_missing().id->starts_with("msg_"));
}

TEST(MessageBuild, TextBuilderSanitisesButTheRawBlockDoesNot) {
  const auto m = Message::user().with_text("ok" + kTag);
  EXPECT_EQ(m.content.at(0).as<mcp::TextContent>()->text, "ok");
  EXPECT_EQ(MessageContentBlock::text("ok" + kTag).as<mcp::TextContent>()->text, "ok" + kTag);
  // Canonically equal texts become equal bytes (e + combining acute -> é).
  EXPECT_EQ(Message::user().with_text("e\xCC\x81").as_concat_text(), "\xC3\xA9");
}

TEST(MessageBuild, QueriesOverBlocks) {
  const auto m = Message::assistant()
                     .with_text("a")
                     .with_image("AAAA", "image/png")
                     .with_text("b")
                     .with_tool_request("t1", call("x"))
                     .with_tool_request("t1", call("y"))
                     .with_tool_request("t2", call("z"))
                     .with_tool_response("r1", result_of({}))
                     .with_content(ErrorContent{MessageErrorKind::CreditsExhausted, "first"})
                     .with_content(ErrorContent{MessageErrorKind::Authentication, "second"});
  EXPECT_EQ(m.as_concat_text(), "a\nb");
  EXPECT_TRUE(m.is_tool_call());
  EXPECT_TRUE(m.is_tool_response());
  EXPECT_EQ(m.get_tool_request_ids(), (std::set<std::string>{"t1", "t2"}));
  EXPECT_EQ(m.get_tool_response_ids(), (std::set<std::string>{"r1"}));
  EXPECT_EQ(m.error_kind(), MessageErrorKind::CreditsExhausted);
}

TEST(MessageBuild, UserOnlyBuildersReplaceTheWholeMetadata) {
  MessageMetadata rich;
  rich.steer = true;
  rich.inference = InferenceMetadata{"p", "m", std::nullopt, std::nullopt};

  const auto notification =
      Message::assistant().with_metadata(rich).with_system_notification(SystemNotificationType::InlineMessage, "hi");
  EXPECT_EQ(notification.metadata, MessageMetadata::user_only());
  EXPECT_EQ(notification.content.at(0),
            MessageContentBlock(SystemNotificationContent{SystemNotificationType::InlineMessage, "hi", std::nullopt}));

  const auto credits =
      Message::assistant().with_metadata(rich).with_system_notification_with_data("out", Json{{"u", 1}});
  EXPECT_EQ(credits.metadata, MessageMetadata::user_only());
  EXPECT_EQ(credits.content.at(0), MessageContentBlock(SystemNotificationContent{
                                       SystemNotificationType::CreditsExhausted, "out", Json{{"u", 1}}}));

  const auto error = Message::assistant().with_metadata(rich).with_error("oops");
  EXPECT_EQ(error.metadata, MessageMetadata::user_only());
  EXPECT_EQ(error.error_kind(), MessageErrorKind::Other);

  const auto only = MessageMetadata::user_only();
  EXPECT_TRUE(only.user_visible);
  EXPECT_FALSE(only.agent_visible);
}

TEST(MessageBuild, InferenceIsSetOnlyOnceAndOnlyOnAssistantMessages) {
  const InferenceMetadata first{"p1", "m1", std::nullopt, std::nullopt};
  const InferenceMetadata second{"p2", "m2", "m2-resolved", "s"};
  EXPECT_EQ(Message::user().with_inference_if_assistant(first).metadata.inference, std::nullopt);
  EXPECT_EQ(Message::assistant().with_inference_if_assistant(first).metadata.inference, first);
  EXPECT_EQ(Message::assistant().with_inference(first).with_inference_if_assistant(second).metadata.inference, first);
  EXPECT_EQ(Message::assistant().with_inference(first).with_inference(second).metadata.inference, second);
}

TEST(MessageBuild, ToolResponsesAreSanitisedWithTheirMetadataCopied) {
  auto m = Message::user().with_tool_response("r1", result_of({text_item("ok" + kTag)}));
  m.add_tool_response_with_metadata("r2", result_of({text_item("fine" + kTag)}), Json{{"k", "v"}});
  EXPECT_EQ(m.content.at(0).as_tool_response_text(), "ok");
  EXPECT_EQ(m.content.at(0).as<ToolResponse>()->metadata, std::nullopt);
  EXPECT_EQ(m.content.at(1).as_tool_response_text(), "fine");
  EXPECT_EQ(m.content.at(1).as<ToolResponse>()->metadata, (Json{{"k", "v"}}));
}

TEST(MessageBuild, ToolRequestBlocks) {
  const auto m = Message::assistant().with_tool_request_with_metadata("t", call("x"), Json{{"a", 1}}, Json{{"b", 2}});
  const auto* r = m.content.at(0).as<ToolRequest>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->metadata, (Json{{"a", 1}}));
  EXPECT_EQ(r->meta, (Json{{"b", 2}}));

  const auto indexed = MessageContentBlock::tool_request_with_provider_index("t", call("x"), std::nullopt, -3);
  EXPECT_EQ(indexed.as<ToolRequest>()->meta, (Json{{"nuvex.toolCall.providerIndex", -3}}));
  EXPECT_EQ(indexed.as<ToolRequest>()->metadata, std::nullopt);
}

TEST(MessageBuild, AsToolResponseText) {
  mcp::ImageContent image;
  image.data = "AAAA";
  image.mime_type = "image/png";
  const auto joined = MessageContentBlock::tool_response_with_metadata(
      "r", result_of({text_item("a"), image, text_item("b")}), std::nullopt);
  EXPECT_EQ(joined.as_tool_response_text(), "a\nb");
  EXPECT_EQ(MessageContentBlock::tool_response_with_metadata("r", result_of({image}), std::nullopt)
                .as_tool_response_text(),
            std::nullopt);
  EXPECT_EQ(MessageContentBlock::tool_response_with_metadata("r", std::unexpected(error_data("x")), std::nullopt)
                .as_tool_response_text(),
            std::nullopt);
  EXPECT_EQ(MessageContentBlock::text("a").as_tool_response_text(), std::nullopt);
}

// ---- audience ----

const auto kUser = std::optional(audience({Role::User}));
const auto kAssistant = std::optional(audience({Role::Assistant}));
const auto kNobody = std::optional(audience({}));

TEST(Audience, Visibility) {
  EXPECT_TRUE(visible_to(std::nullopt, Role::User));
  EXPECT_TRUE(visible_to(mcp::Annotations{}, Role::Assistant));  // annotations without a list
  EXPECT_TRUE(visible_to(kUser, Role::User));
  EXPECT_FALSE(visible_to(kUser, Role::Assistant));
  EXPECT_FALSE(visible_to(kNobody, Role::User));
  EXPECT_FALSE(visible_to(kNobody, Role::Assistant));

  mcp::Annotations priority_only;
  priority_only.priority = 0.5;
  EXPECT_TRUE(same_audience(std::nullopt, priority_only));
  EXPECT_TRUE(same_audience(audience({Role::User, Role::Assistant}), audience({Role::User, Role::Assistant})));
  EXPECT_FALSE(same_audience(audience({Role::User, Role::Assistant}), audience({Role::Assistant, Role::User})));
  EXPECT_FALSE(same_audience(std::nullopt, kUser));
}

TEST(Audience, UserVisibleContentMergesNeighbouringTextsOfTheSameAudience) {
  struct Case {
    std::string name;
    std::vector<MessageContentBlock> blocks;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"two plain texts", {text_item("Hello "), text_item("world")}, {"Hello world"}},
      {"a hidden part between two texts", {text_item("a"), text_item("x", kAssistant), text_item("b")}, {"ab"}},
      {"an empty audience hides the block", {text_item("x", kNobody)}, {}},
      {"different audiences stay apart", {text_item("a"), text_item("b", kUser)}, {"a", "b"}},
      {"a non-text block in between stops merging",
       {text_item("a"), MessageContentBlock::thinking("t", "s"), text_item("b")},
       {"a", "[Thinking: t]", "b"}},
      {"redacted thinking stays", {MessageContentBlock(RedactedThinkingContent{"d"})}, {"[RedactedThinking]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m = Message::assistant().with_id("m1");
    m.content = c.blocks;
    const auto visible = m.user_visible_content();
    EXPECT_EQ(texts(visible), c.expected);
    EXPECT_EQ(visible.id, "m1");
    EXPECT_EQ(visible.created, m.created);
  }
}

TEST(Audience, MergedTextKeepsTheFirstBlocksAnnotations) {
  Message m = Message::user();
  m.content = {text_item("a", kUser), text_item("b", kUser)};
  const auto visible = m.user_visible_content();
  ASSERT_EQ(visible.content.size(), 1u);
  EXPECT_EQ(visible.content[0], MessageContentBlock(text_item("ab", kUser)));
  // The source is untouched.
  EXPECT_EQ(m.content.size(), 2u);
}

TEST(Audience, AgentVisibleContentFiltersWithoutMerging) {
  Message m = Message::assistant();
  m.content = {text_item("a"), text_item("for the user", kUser), text_item("b"), text_item("x", kNobody),
               MessageContentBlock::thinking("t", "s")};
  EXPECT_EQ(texts(m.agent_visible_content()), (std::vector<std::string>{"a", "b", "[Thinking: t]"}));
}

TEST(Audience, ToolResponsesKeepTheirBlockAndLoseHiddenItems) {
  auto with_assistant_only = MessageContentBlock::tool_response_with_metadata(
      "r", result_of({text_item("x", kAssistant), text_item("y", kAssistant)}), Json{{"m", 1}});
  const auto for_user = with_assistant_only.filter_for_audience(Role::User);
  ASSERT_TRUE(for_user.has_value());
  const auto* response = for_user->as<ToolResponse>();
  EXPECT_TRUE(response->tool_result->content.empty());
  EXPECT_EQ(response->metadata, (Json{{"m", 1}}));
  EXPECT_EQ(response->id, "r");

  auto mixed = MessageContentBlock::tool_response_with_metadata(
      "r", result_of({text_item("u", kUser), text_item("both"), text_item("a", kAssistant)}), std::nullopt);
  EXPECT_EQ(mixed.filter_for_audience(Role::Assistant)->as_tool_response_text(), "both\na");
  EXPECT_EQ(mixed.user_visible_content()->as_tool_response_text(), "u\nboth");

  auto failed = MessageContentBlock::tool_response_with_metadata("r", std::unexpected(error_data("e")), std::nullopt);
  EXPECT_EQ(failed.filter_for_audience(Role::User), failed);
}

TEST(Audience, FilterByBlockKind) {
  mcp::ImageContent hidden;
  hidden.data = "AAAA";
  hidden.mime_type = "image/png";
  hidden.annotations = kAssistant;
  const MessageContentBlock image = hidden;
  EXPECT_EQ(image.filter_for_audience(Role::User), std::nullopt);
  EXPECT_EQ(image.filter_for_audience(Role::Assistant), image);

  const auto thinking = MessageContentBlock::thinking("t", "s");
  EXPECT_EQ(thinking.filter_for_audience(Role::User), std::nullopt);
  EXPECT_EQ(thinking.filter_for_audience(Role::Assistant), thinking);
  EXPECT_EQ(thinking.user_visible_content(), thinking);

  const MessageContentBlock redacted = RedactedThinkingContent{"d"};
  EXPECT_EQ(redacted.filter_for_audience(Role::User), std::nullopt);

  const MessageContentBlock error = ErrorContent{MessageErrorKind::Other, "e"};
  EXPECT_EQ(error.filter_for_audience(Role::User), error);
  EXPECT_EQ(error.filter_for_audience(Role::Assistant), error);
}

// ---- tool request annotations ----

TEST(ToolNames, SplitAtTheFirstSeparator) {
  struct Case {
    std::string name;
    std::optional<std::string> extension;
    std::string tool;
  };
  const std::vector<Case> cases = {
      {"a__b__c", "a", "b__c"},
      {"read", std::nullopt, "read"},
      {"__x", "", "x"},
      {"x__", "x", ""},
      {"a_b", std::nullopt, "a_b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parts = ToolNameParts::from(c.name);
    EXPECT_EQ(parts.extension_name, c.extension);
    EXPECT_EQ(parts.tool_name, c.tool);
  }
}

TEST(ToolNames, ExtensionNamedInMetaWins) {
  struct Case {
    std::optional<Json> meta;
    std::optional<std::string> extension;
    std::string tool;
  };
  const std::vector<Case> cases = {
      {Json{{"nuvex_extension", "a__b"}}, "a__b", "c"},
      {Json{{"nuvex_extension", "other"}}, "other", "b__c"},
      {Json{{"nuvex_extension", "a__b__c"}}, "a__b__c", "b__c"},  // no "__" after the prefix
      {Json{{"nuvex_extension", 7}}, "a", "b__c"},
      {Json::array({1}), "a", "b__c"},
      {std::nullopt, "a", "b__c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meta ? c.meta->dump() : "no meta");
    const auto req = request("a__b__c", c.meta);
    const auto parts = req.tool_name_parts();
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->extension_name, c.extension);
    EXPECT_EQ(parts->tool_name, c.tool);
  }

  const ToolRequest invalid{"id", std::unexpected(error_data("bad")), std::nullopt, std::nullopt};
  EXPECT_EQ(invalid.tool_name_parts(), std::nullopt);
}

TEST(ToolRequestMeta, GeneratedTitle) {
  EXPECT_EQ(request("t", Json{{"nuvex.toolSummary.title", "Reading a file"}}).generated_title(), "Reading a file");
  EXPECT_EQ(request("t", Json{{"nuvex.toolSummary.title", 3}}).generated_title(), std::nullopt);
  EXPECT_EQ(request("t", Json::object()).generated_title(), std::nullopt);
  EXPECT_EQ(request("t").generated_title(), std::nullopt);
}

TEST(ToolRequestMeta, ChainSummaryNeedsATextAndAPositiveIntegerCount) {
  const auto with = [](Json summary) { return request("t", Json{{"nuvex.toolChain.summary", std::move(summary)}}); };
  EXPECT_EQ(with(Json{{"summary", "Edited 3 files"}, {"count", 3}}).generated_chain_summary(),
            (ToolChainSummary{"Edited 3 files", 3}));
  EXPECT_EQ(with(Json{{"count", 2}, {"summary", "s"}}).generated_chain_summary(), (ToolChainSummary{"s", 2}));

  const std::vector<Json> rejected = {
      Json{{"summary", "s"}, {"count", 0}},
      Json{{"summary", "s"}, {"count", -1}},
      Json{{"summary", "s"}, {"count", 1.5}},
      Json{{"summary", "s"}, {"count", 2.0}},
      Json{{"summary", "s"}, {"count", "2"}},
      Json{{"summary", "s"}},
      Json{{"count", 2}},
      Json{{"summary", 1}, {"count", 2}},
      Json("s"),
  };
  for (const auto& r : rejected) {
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(with(r).generated_chain_summary(), std::nullopt);
  }
  EXPECT_EQ(request("t").generated_chain_summary(), std::nullopt);
}

TEST(ToolRequestMeta, ExternalDispatchNeedsTheBooleanTrue) {
  EXPECT_TRUE(request("t", Json{{"nuvex.external_dispatch", true}}).was_executed_externally());
  EXPECT_FALSE(request("t", Json{{"nuvex.external_dispatch", false}}).was_executed_externally());
  EXPECT_FALSE(request("t", Json{{"nuvex.external_dispatch", "true"}}).was_executed_externally());
  EXPECT_FALSE(request("t", Json{{"nuvex.external_dispatch", 1}}).was_executed_externally());
  EXPECT_FALSE(request("t").was_executed_externally());
}

TEST(ToolRequestMeta, ReadableString) {
  const ToolRequest no_args{"id", call("shell"), std::nullopt, std::nullopt};
  EXPECT_EQ(no_args.to_readable_string(), "Tool: shell, Args: null");

  const ToolRequest empty_args{"id", call("shell", Json::object()), std::nullopt, std::nullopt};
  EXPECT_EQ(empty_args.to_readable_string(), "Tool: shell, Args: {}");

  Json args = Json::object();
  args["z"] = 1;
  args["a"] = Json::array({"x"});
  const ToolRequest ordered{"id", call("shell", args), std::nullopt, std::nullopt};
  EXPECT_EQ(ordered.to_readable_string(), "Tool: shell, Args: {\n  \"z\": 1,\n  \"a\": [\n    \"x\"\n  ]\n}");

  const ToolRequest invalid{"id", std::unexpected(error_data("no such tool")), std::nullopt, std::nullopt};
  EXPECT_EQ(invalid.to_readable_string(), "Invalid tool call: " + error_data("no such tool").display());
}

// ---- display texts ----

TEST(DisplayText, OneLinePerBlockKind) {
  mcp::ImageContent image;
  image.data = "AAAA";
  image.mime_type = "image/png";
  const std::vector<std::pair<MessageContentBlock, std::string>> cases = {
      {MessageContentBlock::text("plain"), "plain"},
      {image, "[Image: image/png]"},
      {DocumentContent{"d", "application/pdf", "report.pdf"}, "[Document: report.pdf (application/pdf)]"},
      {DocumentContent{"d", "application/pdf", std::nullopt}, "[Document: application/pdf]"},
      {ToolRequest{"id", call("shell"), std::nullopt, std::nullopt}, "[ToolRequest: Tool: shell, Args: null]"},
      {MessageContentBlock::tool_response_with_metadata("r", result_of({text_item("a"), text_item("b")}),
                                                        std::nullopt),
       "[ToolResponse: 2 content item(s)]"},
      {MessageContentBlock::tool_response_with_metadata("r", std::unexpected(error_data("failed")), std::nullopt),
       "[ToolResponse: Error: " + error_data("failed").display() + "]"},
      {ToolConfirmationRequest{"id", "shell", Json::object(), std::nullopt}, "[ToolConfirmationRequest: shell]"},
      {ActionRequired{ToolConfirmationAction{"id", "shell", Json::object(), std::nullopt}},
       "[ActionRequired: ToolConfirmation for shell]"},
      {ActionRequired{ElicitationRequestAction{"id", "Pick one", Json::object()}},
       "[ActionRequired: Elicitation - Pick one]"},
      {ActionRequired{ElicitationResponseAction{"e1", Json::object(), ElicitationAction::Decline}},
       "[ActionRequired: ElicitationResponse for e1]"},
      {ActionRequired{ToolConfirmationResponseAction{"c1", Permission::AllowOnce}},
       "[ActionRequired: ToolConfirmationResponse for c1]"},
      {MessageContentBlock::thinking("hmm", "sig"), "[Thinking: hmm]"},
      {RedactedThinkingContent{"x"}, "[RedactedThinking]"},
      {SystemNotificationContent{SystemNotificationType::ProgressMessage, "working", std::nullopt},
       "[SystemNotification: working]"},
      {ErrorContent{MessageErrorKind::Other, "broke"}, "[Error: broke]"},
  };
  for (const auto& [block, expected] : cases) EXPECT_EQ(block.display_text(), expected);
}

TEST(DisplayText, DiagnosticNames) {
  EXPECT_EQ(debug_name(MessageErrorKind::Authentication), "Authentication");
  EXPECT_EQ(debug_name(MessageErrorKind::ContextLengthExceeded), "ContextLengthExceeded");
  EXPECT_EQ(debug_name(MessageErrorKind::CreditsExhausted), "CreditsExhausted");
  EXPECT_EQ(debug_name(MessageErrorKind::Other), "Other");
  EXPECT_EQ(debug_name(SystemNotificationType::ThinkingMessage), "ThinkingMessage");
  EXPECT_EQ(debug_name(SystemNotificationType::ProgressMessage), "ProgressMessage");
  EXPECT_EQ(debug_name(SystemNotificationType::InlineMessage), "InlineMessage");
  EXPECT_EQ(debug_name(SystemNotificationType::CreditsExhausted), "CreditsExhausted");
}

TEST(DisplayText, DebugStringNamesEveryFieldOnOneLine) {
  auto m = Message::assistant().with_id("msg_x").with_text("hello");
  m.created = 1234;
  m.metadata.steer = true;
  const auto s = m.debug_string();
  EXPECT_EQ(s.find('\n'), std::string::npos);
  for (const auto* needle : {"msg_x", "assistant", "1234", "hello", "steer"})
    EXPECT_NE(s.find(needle), std::string::npos) << s;
}

// ---- operation notes ----

TEST(OperationNotes, SetReplacesAndGetFindsByOperationAndKey) {
  MessageMetadata m;
  EXPECT_EQ(m.operation_note("op", "k"), nullptr);
  m.set_operation_note("op", "k", 1);
  m.set_operation_note("op", "k", "second");
  m.set_operation_note("op", "other", true);
  ASSERT_NE(m.operation_note("op", "k"), nullptr);
  EXPECT_EQ(*m.operation_note("op", "k"), "second");
  EXPECT_EQ(m.operation_note("missing", "k"), nullptr);
  EXPECT_EQ(m.operation_note("op", "missing"), nullptr);
  EXPECT_EQ(m.operations->at("op").dump(), R"({"k":"second","other":true})");
}

// ---- provider errors ----

TEST(ProviderErrorMessage, KindTextAndVisibility) {
  struct Case {
    ProviderError error;
    MessageErrorKind kind;
    std::string text;
  };
  const std::string retry = ".\n\nPlease retry if you think this is a transient or recoverable error.";
  const std::vector<Case> cases = {
      {ProviderError::authentication("bad key"), MessageErrorKind::Authentication,
       "Ran into this error: Authentication error: bad key" + retry},
      {ProviderError::context_length_exceeded("too big"), MessageErrorKind::ContextLengthExceeded,
       "Context length exceeded: too big\n\nThe conversation is too long for the model's context window."},
      {ProviderError::credits_exhausted("none left", "https://top.up"), MessageErrorKind::CreditsExhausted,
       "Ran into this error: Credits exhausted: none left" + retry},
      {ProviderError::network_error("reset"), MessageErrorKind::Other,
       "Network error: reset\n\nPlease resend your message to try again."},
      {ProviderError::rate_limit_exceeded("slow"), MessageErrorKind::Other,
       "Ran into this error: Rate limit exceeded: slow" + retry},
      {ProviderError::not_configured(), MessageErrorKind::Other,
       "Ran into this error: Provider is not configured" + retry},
      // A text that ends its own sentence gets no second period.
      {ProviderError::request_failed("Bad request (400): This request is too long."), MessageErrorKind::Other,
       "Ran into this error: Request failed: Bad request (400): This request is too long" + retry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    const auto m = Message::from_provider_error(c.error);
    EXPECT_EQ(m.role, Role::Assistant);
    EXPECT_EQ(m.id, std::nullopt);
    EXPECT_EQ(m.metadata, MessageMetadata::user_only());
    ASSERT_EQ(m.content.size(), 1u);
    EXPECT_EQ(m.content[0], MessageContentBlock(ErrorContent{c.kind, c.text}));
  }
}

}  // namespace
}  // namespace nuvex::conversation
