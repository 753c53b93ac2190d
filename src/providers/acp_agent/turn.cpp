#include "providers/acp_agent/turn.hpp"

#include <set>

#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "provider_types/conversation/text_utils.hpp"
#include "provider_types/conversation/tool_envelope.hpp"
#include "store/config/config.hpp"
#include "providers/acp_agent/handoff.hpp"
#include "providers/acp_agent/permissions.hpp"
#include "providers/acp_agent/provider.hpp"

namespace nuvex::providers::acp_agent {

namespace {

using conversation::Message;
using provider_types::MessageStreamItem;
using provider_types::ProviderError;

constexpr std::string_view kDenied = "Tool call was denied.";
constexpr std::size_t kImageTokens = 1600;
constexpr std::size_t kMemoCeiling = 64000;

bool eligible(const Message& m) {
  return m.role == conversation::Role::User && m.metadata.agent_visible && !m.metadata.turn_context;
}

// Where the prompt's message is, when there is one.
std::optional<std::size_t> prompt_index(const std::vector<Message>& messages) {
  for (std::size_t i = messages.size(); i > 0; --i)
    if (eligible(messages[i - 1])) return i - 1;
  return std::nullopt;
}

// The prompt again, without the memo, when the agent refused the first.
struct Fallback {
  std::weak_ptr<const AcpProvider> provider;
  std::string session_id;
  std::vector<acp_sdk::ContentBlock> content;
};

std::optional<mcp::Annotations> annotations_to_mcp(const std::optional<acp_sdk::Annotations>& annotations) {
  mcp::Annotations out;
  if (annotations && annotations->audience) {
    std::vector<mcp::Role> audience;
    for (const auto role : *annotations->audience)
      audience.push_back(role == acp_sdk::Role::User ? mcp::Role::User : mcp::Role::Assistant);
    if (!audience.empty()) out.audience = std::move(audience);
  }
  return out;
}

mcp::TextContent text_content(std::string text, std::optional<mcp::Annotations> annotations = mcp::Annotations{}) {
  return {.text = std::move(text), .meta = std::nullopt, .annotations = std::move(annotations)};
}

struct TextRun {
  std::string id = base::uuid_v4();
  std::int64_t created = base::unix_now_seconds();
};

provider_types::ProviderError provider_error_from_acp(const jsonrpc::ErrorObject& error) {
  if (error.code == acp_sdk::kAuthRequired) return ProviderError::authentication(acp_error_text(error));
  return ProviderError::request_failed(acp_error_text(error));
}

// What one stream owns. Dropped before the prompt ended, it tells the agent
// to stop: a turn the user left must not go on running tools, nor hold the
// next prompt behind it.
struct Turn {
  std::string model;
  std::string session_id;
  base::Receiver<AcpUpdate> updates;
  std::shared_ptr<LoopShared> shared;
  std::shared_ptr<PendingConfirmations> pending;
  std::shared_ptr<std::atomic<bool>> first_prompt_sent;
  bool claim = false;
  conversation::NuvexMode mode;
  std::optional<TextRun> message_run;
  std::optional<TextRun> thought_run;
  std::set<std::string, std::less<>> denied;
  std::optional<Fallback> fallback;
  std::size_t update_count = 0;
  bool finished = false;

  struct Waiting {
    acp_sdk::RequestPermissionRequest request;
    std::shared_ptr<base::OneshotSender<acp_sdk::RequestPermissionResponse>> answer;
    base::OneshotReceiver<conversation::PermissionConfirmation> confirmation;
  };
  std::optional<Waiting> waiting;

  Turn(base::Receiver<AcpUpdate> rx) : updates(std::move(rx)) {}
  Turn(const Turn&) = delete;
  ~Turn() {
    if (!finished) {
      release_claim();
      shared->cancel_session(session_id);
    }
    // Unanswered questions go back to the agent as "cancelled" with their
    // senders; the closed channel ends any wait of the loop for room.
    waiting.reset();
    updates.close();
  }

  void release_claim() {
    if (claim) first_prompt_sent->store(false, std::memory_order_release);
    claim = false;
  }
  void end_runs() {
    message_run.reset();
    thought_run.reset();
  }

  std::optional<MessageStreamItem> next(const base::CancellationToken& token) {
    for (;;) {
      if (finished) return std::nullopt;
      if (waiting) {
        auto answer = waiting->confirmation.recv(token);
        if (!answer && answer.error() == base::WaitError::Cancelled) return std::nullopt;
        const std::string key = waiting->request.tool_call.tool_call_id;
        {
          std::lock_guard lk(pending->lock);
          pending->waiting.erase(key);
        }
        const auto decision = answer ? decision_from(answer->permission) : PermissionDecision::Cancel;
        if (is_refusal(decision)) denied.insert(key);
        (void)waiting->answer->send(map_permission_response(waiting->request, decision));
        waiting.reset();
        continue;
      }
      auto update = updates.recv(token);
      if (!update) {
        if (update.error() == base::WaitError::Closed) {
          finished = true;
          release_claim();
        }
        return std::nullopt;
      }
      ++update_count;
      if (auto item = handle(std::move(update->value))) return item;
    }
  }

  std::optional<MessageStreamItem> yield(Message message) {
    return MessageStreamItem(provider_types::MessageStreamChunk{std::move(message), std::nullopt});
  }

  std::optional<MessageStreamItem> handle(decltype(AcpUpdate::value) value) {
    return std::visit(
        base::Overloaded{
            [&](AcpUpdate::Text& t) -> std::optional<MessageStreamItem> {
              if (!message_run) message_run.emplace();
              auto message = Message::assistant().with_id(message_run->id).with_content(acp_text_content_to_mcp(t.content));
              message.created = message_run->created;
              return yield(std::move(message));
            },
            [&](AcpUpdate::Thought& t) -> std::optional<MessageStreamItem> {
              if (!thought_run) thought_run.emplace();
              auto message = Message::assistant().with_id(thought_run->id).with_thinking(std::move(t.text), "");
              message.created = thought_run->created;
              return yield(std::move(message));
            },
            [&](AcpUpdate::ToolCallStart& s) -> std::optional<MessageStreamItem> {
              end_runs();
              mcp::CallToolRequestParams params;
              params.name = std::move(s.title);
              if (s.raw_input && s.raw_input->is_object()) params.arguments = std::move(*s.raw_input);
              base::Json meta = base::Json::object();
              meta["nuvex.external_dispatch"] = true;
              meta["nuvex.acp.kind"] = acp_sdk::to_json(s.kind);
              return yield(Message::assistant().with_tool_request_with_metadata(
                  std::move(s.id), conversation::ToolCall(std::move(params)), std::nullopt, std::move(meta)));
            },
            [&](AcpUpdate::ToolCallComplete& c) -> std::optional<MessageStreamItem> {
              end_runs();
              mcp::CallToolResult result;
              if (denied.erase(c.id) != 0) {
                result.content.emplace_back(text_content(std::string(kDenied)));
                result.is_error = true;
              } else {
                result.content = acp_tool_call_content_to_mcp(c.content, c.raw_output);
                result.is_error = c.failed;
              }
              return yield(Message::user().with_tool_response(
                  std::move(c.id), conversation::sanitize_tool_result(conversation::ToolResult(std::move(result)))));
            },
            [&](AcpUpdate::PermissionRequest& p) -> std::optional<MessageStreamItem> {
              end_runs();
              return ask(std::move(p));
            },
            [&](AcpUpdate::Complete& c) -> std::optional<MessageStreamItem> {
              finished = true;
              const auto stop = c.response.stop_reason;
              if (stop == acp_sdk::StopReason::Refusal || stop == acp_sdk::StopReason::Cancelled) release_claim();
              claim = false;
              if (!c.response.usage) return std::nullopt;
              const auto& u = *c.response.usage;
              conversation::ProviderUsage usage;
              usage.model = model;
              usage.usage.input_tokens = static_cast<std::int32_t>(u.input_tokens);
              usage.usage.output_tokens = static_cast<std::int32_t>(u.output_tokens);
              usage.usage.total_tokens = static_cast<std::int32_t>(u.total_tokens);
              return MessageStreamItem(provider_types::MessageStreamChunk{std::nullopt, std::move(usage)});
            },
            [&](AcpUpdate::Error& e) -> std::optional<MessageStreamItem> {
              if (!e.silent && retry_without_memo(e.error)) return std::nullopt;
              finished = true;
              release_claim();
              return MessageStreamItem(std::unexpected(provider_error_from_acp(e.error)));
            },
        },
        value);
  }

  // An agent that refuses the memo at once gets the prompt alone, once;
  // not for a sign-in or credits problem, which the memo does not cause.
  bool retry_without_memo(const jsonrpc::ErrorObject& error) {
    if (!fallback || update_count != 1 || error.code == acp_sdk::kAuthRequired) return false;
    if (error.data && error.data->is_object() && error.data->value("reason", base::Json()) == "credits_exhausted")
      return false;
    auto taken = std::move(*fallback);
    fallback.reset();
    auto provider = taken.provider.lock();
    if (!provider) return false;
    auto [tx, rx] = base::channel<AcpUpdate>(kUpdateCapacity);
    if (!provider->queue({ClientRequest::Prompt{taken.session_id, std::move(taken.content), std::move(tx)}}))
      return false;
    base::log::write("nuvex::acp::provider", base::log::Level::Error,
                     "ACP prompt with handoff context rejected, retrying without it",
                     {{"error", provider_error_from_acp(error).display()}});
    claim = false;
    updates = std::move(rx);
    update_count = 0;
    return true;
  }

  // By the session's mode as it stands now, not as the turn began: a report
  // may have tightened it since.
  std::optional<MessageStreamItem> ask(AcpUpdate::PermissionRequest p) {
    switch (shared->mode()) {
      case conversation::NuvexMode::Auto:
        (void)p.answer->send(map_permission_response(p.request, PermissionDecision::AllowOnce));
        return std::nullopt;
      case conversation::NuvexMode::Chat:
        // Chat reads only: nothing the agent asks for is allowed.
        denied.insert(p.request.tool_call.tool_call_id);
        (void)p.answer->send(map_permission_response(p.request, PermissionDecision::RejectOnce));
        return std::nullopt;
      case conversation::NuvexMode::Approve:
      case conversation::NuvexMode::SmartApprove: break;
    }
    auto [tx, rx] = base::oneshot<conversation::PermissionConfirmation>();
    {
      std::lock_guard lk(pending->lock);
      pending->waiting.insert_or_assign(p.request.tool_call.tool_call_id, std::move(tx));
    }
    auto message = build_action_required_message(p.request);
    waiting.emplace(Waiting{std::move(p.request), std::move(p.answer), std::move(rx)});
    return yield(std::move(message));
  }
};

}  // namespace

std::vector<acp_sdk::ContentBlock> messages_to_prompt(const std::vector<conversation::Message>& messages,
                                                      const std::optional<std::string>& handoff) {
  std::vector<acp_sdk::ContentBlock> out;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != conversation::Role::User || !it->metadata.agent_visible || it->metadata.turn_context) continue;
    for (const auto& block : it->agent_visible_content().content) {
      if (const auto* text = block.as<mcp::TextContent>()) {
        acp_sdk::TextContent item;
        item.text = text->text;
        out.emplace_back(std::move(item));
      } else if (const auto* image = block.as<mcp::ImageContent>()) {
        acp_sdk::ImageContent item;
        item.data = image->data;
        item.mime_type = image->mime_type;
        out.emplace_back(std::move(item));
      }
    }
    break;
  }
  if (handoff && !out.empty()) {
    acp_sdk::TextContent item;
    item.text = *handoff;
    out.insert(out.begin(), std::move(item));
  }
  return out;
}

mcp::TextContent acp_text_content_to_mcp(const acp_sdk::TextContent& text) {
  return {.text = conversation::sanitize_unicode_tags(text.text),
          .meta = std::nullopt,
          .annotations = annotations_to_mcp(text.annotations)};
}

std::vector<mcp::Content> acp_tool_call_content_to_mcp(const std::optional<std::vector<acp_sdk::ToolCallContent>>& content,
                                                       const std::optional<base::Json>& raw_output) {
  std::vector<mcp::Content> out;
  if (content) {
    for (const auto& item : *content) {
      std::visit(base::Overloaded{
                     [&](const acp_sdk::ToolCallContentBlock& block) {
                       std::visit(base::Overloaded{
                                      [&](const acp_sdk::TextContent& t) { out.emplace_back(acp_text_content_to_mcp(t)); },
                                      [&](const acp_sdk::ImageContent& i) {
                                        out.emplace_back(mcp::ImageContent{.data = i.data,
                                                                           .mime_type = i.mime_type,
                                                                           .meta = std::nullopt,
                                                                           .annotations = annotations_to_mcp(i.annotations)});
                                      },
                                      [&](const auto& other) {
                                        auto json = base::to_compact_strict(acp_sdk::to_json(block.content));
                                        if (!json) return;
                                        out.emplace_back(mcp::TextContent{.text = std::move(*json),
                                                                          .meta = std::nullopt,
                                                                          .annotations = annotations_to_mcp(other.annotations)});
                                      },
                                  },
                                  block.content);
                     },
                     [&](const acp_sdk::Diff& d) {
                       std::string text;
                       if (d.old_text) text = "--- " + d.path + "\n" + *d.old_text + "\n";
                       text += "+++ " + d.path + "\n" + d.new_text;
                       out.emplace_back(mcp::TextContent{.text = std::move(text), .meta = std::nullopt,
                                                         .annotations = mcp::Annotations{}});
                     },
                     [](const acp_sdk::ToolCallTerminal&) {},
                 },
                 item);
    }
  }
  if (out.empty() && raw_output) {
    out.emplace_back(mcp::TextContent{.text = raw_output->is_string() ? raw_output->get<std::string>()
                                                                        : base::to_compact(*raw_output),
                                      .meta = std::nullopt,
                                      .annotations = mcp::Annotations{}});
  }
  return out;
}

provider_types::ProviderResult<provider_types::MessageStream> AcpProvider::stream(
    const provider_types::ModelConfig& model_config, std::string_view, const std::vector<Message>& messages,
    const std::vector<mcp::Tool>&, const base::CancellationToken& token) const {
  const std::string session_id = acp_session_id();
  // An agent that loosened its own mode goes back to the session's before
  // it hears anything more.
  if (shared_->mode_drifted.load()) {
    if (auto reset = update_mode(session_id, shared_->mode(), token); !reset) return std::unexpected(reset.error());
  }
  if (auto applied = apply_model_if_changed(model_config.model_name); !applied)
    return std::unexpected(ProviderError::request_failed("Failed to set ACP model option: " + applied.error().message()));
  if (auto capability = shared_->effort_state.capability()) {
    if (auto value = resolve_effort_value(*capability, model_config)) {
      if (auto set = set_effort_option(capability->config_id, *value); !set)
        return std::unexpected(ProviderError::request_failed("Failed to set ACP effort option: " + set.error().message()));
    }
  }
  auto content = messages_to_prompt(messages, std::nullopt);
  if (content.empty()) return provider_types::MessageStream::from_vector({});
  const bool claim = !first_prompt_sent_->exchange(true, std::memory_order_acq_rel);
  std::optional<Fallback> fallback;
  if (claim) {
    const std::size_t at = *prompt_index(messages);
    std::vector<Message> earlier(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(at));
    const bool any_earlier = std::ranges::any_of(
        earlier, [](const Message& m) { return m.metadata.agent_visible && !m.metadata.turn_context; });
    if (any_earlier) {
      if (auto memo = bounded_handoff_memo(earlier, content, model_config.model_name)) {
        fallback = Fallback{weak_from_this(), session_id, content};
        content = messages_to_prompt(messages, memo);
      }
    }
  }
  {
    std::lock_guard lk(shared_->tool_calls_lock);
    shared_->tool_calls.clear();
  }
  auto [tx, rx] = base::channel<AcpUpdate>(kUpdateCapacity);
  if (!queue({ClientRequest::Prompt{session_id, std::move(content), tx}})) {
    auto retried = fallback ? queue({ClientRequest::Prompt{session_id, std::move(fallback->content), std::move(tx)}})
                            : base::Result<void>(base::fail("ACP client is unavailable"));
    fallback.reset();
    if (!retried) {
      if (claim) first_prompt_sent_->store(false, std::memory_order_release);
      return std::unexpected(ProviderError::request_failed("Failed to send ACP prompt: ACP client is unavailable"));
    }
  }
  auto turn = std::make_shared<Turn>(std::move(rx));
  turn->model = model_config.model_name;
  turn->session_id = session_id;
  turn->shared = shared_;
  turn->pending = pending_;
  turn->first_prompt_sent = first_prompt_sent_;
  turn->claim = claim;
  turn->fallback = std::move(fallback);
  turn->mode = shared_->mode();
  return provider_types::MessageStream([turn](const base::CancellationToken& t) { return turn->next(t); });
}

std::optional<std::string> AcpProvider::bounded_handoff_memo(const std::vector<Message>& earlier,
                                                             const std::vector<acp_sdk::ContentBlock>& prompt,
                                                             std::string_view model_name) const {
  auto counter = token_counter::create_token_counter();
  if (!counter) return std::nullopt;
  std::optional<std::size_t> limit_override;
  if (auto configured = config::Config::global().get_param<std::uint64_t>("NUVEX_CONTEXT_LIMIT"); configured) {
    if (*configured == 0) return std::nullopt;
    limit_override = static_cast<std::size_t>(*configured);
  } else if (configured.error().kind() != config::ConfigError::Kind::NotFound) {
    return std::nullopt;
  }
  const std::size_t limit = get_context_limit(model_name, limit_override, {});
  std::size_t prompt_tokens = 0;
  for (const auto& item : prompt) {
    if (const auto* text = std::get_if<acp_sdk::TextContent>(&item)) prompt_tokens += counter->count_tokens(text->text);
    if (std::holds_alternative<acp_sdk::ImageContent>(item)) prompt_tokens += kImageTokens;
  }
  const std::size_t ceiling = std::min(static_cast<std::size_t>(static_cast<double>(limit) * 0.3), kMemoCeiling);
  const std::size_t budget = ceiling > prompt_tokens ? ceiling - prompt_tokens : 0;
  return build_handoff_context_memo(earlier, budget, *counter);
}

}  // namespace nuvex::providers::acp_agent
