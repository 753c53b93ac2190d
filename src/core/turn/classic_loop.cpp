#include "core/turn/classic_loop.hpp"

#include <fmt/format.h>
#include <span>

#include <algorithm>
#include <ranges>
#include <utility>

#include "base/log.hpp"
#include "base/task_pool.hpp"
#include "core/agents/final_output_reminders.hpp"
#include "core/context_limit/context_limit.hpp"
#include "core/context_management/compaction.hpp"
#include "core/context_management/compaction_notices.hpp"
#include "core/hooks/hook_manager.hpp"
#include "core/otel/gen_ai/gen_ai_telemetry.hpp"
#include "core/otel/posthog.hpp"
#include "core/session_naming/session_naming.hpp"
#include "core/tool_monitor/repetition_inspector.hpp"
#include "core/turn/agent_names.hpp"
#include "core/turn/background_tasks.hpp"
#include "core/turn/execute_commands.hpp"
#include "core/turn/goal_texts.hpp"
#include "core/turn/moim.hpp"
#include "core/turn/persistence.hpp"
#include "core/turn/reply_parts/stream_response.hpp"
#include "core/turn/retry.hpp"
#include "core/turn/seam/inference.hpp"
#include "core/turn/session_metrics.hpp"
#include "core/turn/stop_hooks.hpp"
#include "core/turn/turn_preparation.hpp"
#include "provider_types/diagnostics.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "store/config/config.hpp"

namespace nuvex::turn {
namespace {

using conversation::Message;
using conversation::MessageContentBlock;
using conversation::SystemNotificationType;
using conversation::ToolRequest;
using provider_types::ProviderError;
using turn_types::ConversationReplaced;
using turn_types::MessageEvent;
using Flow = ClassicLoop::Flow;

constexpr std::string_view TURN_LIMIT_TEXT =
    "I've reached the maximum number of actions I can do without user input. Would you like me to continue?";
constexpr std::string_view CONTEXT_LIMIT_NOTICE = "Context limit reached. Compacting to continue conversation...";
constexpr std::string_view OVERFLOW_AGAIN_NOTICE =
    "Unable to continue: Context limit still exceeded after compaction. Try using a shorter message, a model with a "
    "larger context window, or start a new session.";
constexpr std::string_view CREDITS_NO_URL_TEXT =
    "Please check your account with your provider to add more credits, then resend your message to continue.";
constexpr std::string_view CREDITS_URL_TEXT =
    "Please add credits to your account, then resend your message to continue.";
constexpr std::string_view FINAL_OUTPUT_REMINDER = agents::FINAL_OUTPUT_REMINDER;
constexpr std::string_view EMPTY_ANSWERS_TEXT =
    "The model returned an empty response. Please resend your message to continue.";
constexpr std::uint32_t MAX_EMPTY_ANSWER_RETRIES = 3;

Message notice(SystemNotificationType type, std::string_view text) {
  return Message::assistant().with_system_notification(type, std::string(text));
}

bool is_thinking(const MessageContentBlock& block) {
  return block.as<conversation::ThinkingContent>() || block.as<conversation::RedactedThinkingContent>();
}

// Whether a block of an answer carries anything.
bool block_has_content(const MessageContentBlock& block) {
  if (const auto* text = block.as<mcp::TextContent>()) return !text->text.empty();
  if (const auto* image = block.as<mcp::ImageContent>()) return !image->data.empty();
  if (const auto* thinking = block.as<conversation::ThinkingContent>())
    return !thinking->thinking.empty() || !thinking->signature.empty();
  if (const auto* redacted = block.as<conversation::RedactedThinkingContent>()) return !redacted->data.empty();
  if (const auto* notification = block.as<conversation::SystemNotificationContent>()) return !notification->msg.empty();
  return true;
}

std::size_t count_tool_requests(const std::vector<Message>& messages) {
  std::size_t n = 0;
  for (const auto& message : messages)
    n += std::ranges::count_if(message.content, [](const auto& b) { return b.template as<ToolRequest>() != nullptr; });
  return n;
}

// What survives of the gathered messages when the turn ends early: tool
// requests whose responses were not gathered are left out, and messages
// that keep nothing are dropped.
std::vector<Message> storable_on_error(const conversation::Conversation& gathered) {
  std::set<std::string> answered;
  for (const auto& message : gathered)
    for (const auto& id : message.get_tool_response_ids()) answered.insert(id);
  std::vector<Message> out;
  for (Message message : gathered) {
    std::erase_if(message.content, [&](const MessageContentBlock& block) {
      const auto* request = block.as<ToolRequest>();
      return request && !answered.contains(request->id);
    });
    if (!message.content.empty()) out.push_back(std::move(message));
  }
  return out;
}

}  // namespace

void start_session_title_task(std::shared_ptr<Agent> agent, std::shared_ptr<provider_types::Provider> provider,
                              std::string session_id, std::optional<session::Session> held) {
  spawn_background_task([agent = std::move(agent), provider = std::move(provider), id = std::move(session_id),
                         held = std::move(held)](const base::CancellationToken& token) {
    session_context::with_session_id(id, [&] {
      provider_types::diagnostics::native::kind("session_title", [&] {
        const auto& sessions = *agent->sessions();
        auto update = held ? session_naming::maybe_update_name(sessions, *held, provider, token)
                           : session_naming::maybe_update_name(sessions, id, provider, token);
        if (!update) {
          base::log::warn("Failed to generate session description: " + update.error().message());
          return;
        }
        if (!*update || !agent->session_name_sender()) return;
        if (!agent->session_name_sender()->send(std::move(**update)))
          base::log::warn("Failed to publish generated session name");
      });
    });
  });
}

void run_classic_turn(std::shared_ptr<Agent> agent, ClassicTurnInput input, TurnSink& sink) {
  ClassicLoop loop(std::move(agent), std::move(input), sink);
  loop.run();
}

ClassicLoop::ClassicLoop(std::shared_ptr<Agent> agent, ClassicTurnInput input, TurnSink& sink)
    : agent_(std::move(agent)),
      sessions_(agent_->sessions()),
      sink_(sink),
      config_(std::move(input.config)),
      session_id_(config_.id),
      conversation_(
          std::exchange(input.turn.session.conversation, std::nullopt).value_or(conversation::Conversation())),
      lease_(std::move(input.lease)),
      turn_(std::move(input.turn)),
      cancel_(std::move(input.cancel)),
      answer_calls_cut_running_(input.answer_calls_cut_running),
      wait_(cancel_.child_token()) {
  drop_link_ = sink_.dropped().on_cancel([wait = wait_] { wait.cancel(); });
  if (input.user_message_unstored && !conversation_.empty()) unstored_user_message_ = conversation_.messages().back();
}

ClassicLoop::~ClassicLoop() {
  // An abandoned turn keeps its user message, as one that ends does.
  store_unstored_user_message();
  // A cancelled turn keeps the answer its iteration had gathered, also when
  // its consumer let go of the stream before the iteration got to store it.
  if (cancel_.is_cancelled()) store_gathered();
  if (auto booked = store_unbooked_usage(); !booked)
    base::log::warn("Failed to book the turn's usage: " + booked.error().message());
  // Nothing of the turn is written after this.
  if (lease_) lease_->release();
}

base::Result<void> ClassicLoop::set_up() {
  // The list stays as stored: each model call repairs what it sends
  // (`stream_response_from_provider`), and repairing here as well walked the
  // whole conversation a second time.

  // Tools, prompt and the mode the turn keeps.
  prepared_ = NUVEX_TRY(preparation_of(*agent_).prepare_for(turn_));
  turn_.model_config = provider_types::ModelConfig(prepared_.model_config);
  mode_ = turn_.mode;
  working_dir_ = turn_.working_dir;

  // How many tool pairs stay unsummarised.
  if (turn_.values.tool_call_cutoff) {
    tool_call_cutoff_ = *turn_.values.tool_call_cutoff;
  } else {
    std::size_t limit = 128000;
    if (turn_.provider)
      if (auto known = context_limit::get_context_limit(*turn_.provider, prepared_.model_config.model_name, wait_))
        limit = *known;
    tool_call_cutoff_ = context_management::compute_tool_call_cutoff(limit, turn_.values.auto_compact_threshold);
  }

  // The session's project may have changed since the last turn.
  agent_->prompt()->set_project_name(turn_.session.project_id);
  if (auto instructions = agent_->prompt()->load_project_instructions())
    prepared_.system_prompt += "\n\n" + *instructions;

  agent_->reset_retry_state();

  // Provider, its own session, and the record stamped on the turn's messages.
  if (!turn_.provider) return base::fail(std::string(PROVIDER_NOT_SET));
  const auto& provider = turn_.provider;
  const std::string provider_name = provider->get_name();
  const auto& messages = conversation_.messages();
  const auto newest = std::ranges::find_if(messages | std::views::reverse,
                                           [](const Message& m) { return m.metadata.inference.has_value(); });
  if (newest != messages.rend() && newest->metadata.inference->provider == provider_name &&
      newest->metadata.inference->provider_session_id) {
    if (auto resumed = provider->resume(*newest->metadata.inference->provider_session_id, wait_); !resumed)
      base::log::warn("Could not resume provider session; continuing with a handoff",
                      {{"provider", provider_name}, {"error", resumed.error().display()}});
  }
  inference_ = conversation::InferenceMetadata{
      provider_name, prepared_.model_config.model_name,
      provider->fetch_model_info(prepared_.model_config.model_name, wait_).resolved_model,
      provider->provider_session_id()};

  tool_requests_at_start_ = count_tool_requests(conversation_.messages());

  span_ = otel::open_reply_stream_span(session_id_, provider_name, prepared_.model_config.model_name);
  if (span_) {
    span_->record([&](otel::ReplyStreamSpan& s) {
      otel::gen_ai_telemetry::record_request_params(s, prepared_.model_config);
      s.agent_name = otel::gen_ai_telemetry::agent_name(turn_.session.recipe);
      if (!otel::gen_ai_telemetry::capture_message_content()) return;
      const auto newest_user = std::ranges::find_if(
          messages | std::views::reverse, [](const Message& m) { return m.role == conversation::Role::User; });
      if (newest_user != messages.rend())
        s.input_messages = otel::gen_ai_telemetry::simple_input_json(newest_user->as_concat_text());
    });
  }
  return {};
}

void ClassicLoop::run() {
  // Whatever runs on this thread for the turn reads the settings it read.
  const auto pin = turn_.pin();
  if (auto ready = set_up(); !ready) {
    store_unstored_user_message();
    sink_.error(std::move(ready).error());
    return;
  }
  // The turn's model calls and tool calls are its children.
  const otel::span::Scope span_scope(otel::context_of(span_));
  if (start_of_turn() == Flow::End) return;
  for (;;) {
    if (head_of_iteration() == Flow::End) return;
    if (model_call() == Flow::End) return;
    if (after_answer() == Flow::End) return;
  }
}

Flow ClassicLoop::start_of_turn() {
  max_turns_ = config_.max_turns ? *config_.max_turns : turn_.values.max_turns;
  stop_hook_block_cap_ = turn_.values.stop_hook_block_cap;
  turn_start_ = std::chrono::system_clock::now();
  compaction_info_ = moim::compute_compaction_info(&turn_.session, *agent_, wait_);
  if (store_turn_context() == Flow::End) return Flow::End;
  // Once the user's message is stored: naming works from the session as the
  // turn now holds it.
  if (!agent_->disable_session_naming()) {
    session::Session held = turn_.session;
    // Naming reads only the first user messages: a long conversation is not
    // copied for it at every turn.
    held.conversation = conversation::Conversation(session_naming::messages_for_naming(conversation_.messages()));
    start_session_title_task(agent_, turn_.provider, session_id_, std::move(held));
  }
  // Only a recipe rerun goes back to them.
  if (config_.retry_config) initial_messages_ = conversation_.messages();
  return Flow::Continue;
}

Flow ClassicLoop::store_turn_context() {
  // A provider that keeps its own context runs an agent program of its own,
  // which knows its time and folder; the block would reach it as the user's
  // own words.
  std::optional<Message> block;
  if (!turn_.provider || !turn_.provider->manages_own_context())
    block = moim::turn_context_message(&turn_.session, *agent_, *prepared_.lease, compaction_info_, turns_taken_,
                                       max_turns_, turn_start_, wait_);
  if (gone()) return Flow::End;
  if (unstored_user_message_) {
    // One commit for the user's message and the turn context.
    std::vector<Message> batch{*unstored_user_message_};
    if (block && turn_context_changed(*block, conversation_))
      batch.push_back(std::move(*block).with_generated_id_if_missing());
    if (auto stored = add_turn_messages(*sessions_, session_id_, batch, lease_.get()); !stored) {
      // Another process's turn has the session: this turn stores nothing.
      if (session::is_active_turn_error(stored.error())) unstored_user_message_.reset();
      return fail(std::move(stored).error());
    }
    unstored_user_message_.reset();
    if (batch.size() > 1) conversation_.push(std::move(batch.back()));
    return Flow::Continue;
  }
  if (auto stored = persist_turn_context_if_changed(std::move(block), conversation_, *sessions_, session_id_); !stored)
    return fail(std::move(stored).error());
  return Flow::Continue;
}

Flow ClassicLoop::head_of_iteration() {
  if (cancel_.is_cancelled()) return end_normally();

  if (first_iteration_) {
    first_iteration_ = false;
  } else {
    // The one read of the session's row for this model call; the turn
    // context and the usage booking work from it.
    // From the row the turn holds: the turn context and the usage booking
    // work from it, the lease is taken afresh.
    auto prepared = preparation_of(*agent_).prepare_for(turn_, &prepared_);
    if (gone()) return Flow::End;
    if (!prepared) return fail(std::move(prepared).error());
    prepared_ = std::move(*prepared);
    if (auto instructions = agent_->prompt()->load_project_instructions())
      prepared_.system_prompt += "\n\n" + *instructions;
    if (store_turn_context() == Flow::End) return Flow::End;
  }

  if (steering_on_) {
    for (auto& message : agent_->take_pending_steers(session_id_)) {
      message.metadata.steer = true;
      const auto hooks = agent_->hook_manager();
      if (hooks->has_hooks(hooks::HookEvent::UserPromptSubmit)) {
        hooks::HookContext context(hooks::HookEvent::UserPromptSubmit, session_id_);
        context = std::move(context).with_message(agent_visible_message_text(message));
        hooks->emit(context, cancel_);
      }
      if (gone()) return Flow::End;
      auto stored = persist_and_push_message_with_id(conversation_, *sessions_, session_id_, std::move(message));
      if (!stored) return fail(std::move(stored).error());
      if (!emit_message(std::move(*stored))) return Flow::End;
    }
  }

  if (auto final_output = agent_->final_output()->take_final_output()) {
    if (final_output_at_head(std::move(*final_output)) == Flow::End) return Flow::End;
    return head_of_iteration();
  }

  if (uncounted_after_stop_hook_) {
    uncounted_after_stop_hook_ = false;
  } else if (uncounted_after_empty_answer_) {
    uncounted_after_empty_answer_ = false;
  } else {
    ++turns_taken_;
  }
  if (turns_taken_ > max_turns_) {
    // A subagent's run keeps the notice: its runner fails the task itself
    // when the answer is missing, naming the limit and the last response.
    if (agent_->final_output()->has_tool() && turn_.session.session_type != session::SessionType::SubAgent) {
      // The recipe's answer never came: the turn failed, and a headless run
      // must not report the limit's question as its result.
      output_text_ = agents::final_output_tool::final_output_turn_limit_message(max_turns_);
      base::log::warn("Turn limit reached before the final output tool was called successfully; ending turn");
      if (!emit_message(Message::assistant().with_error(output_text_).with_generated_id_if_missing()))
        return Flow::End;
      return end_normally();
    }
    output_text_ = std::string(TURN_LIMIT_TEXT);
    if (!emit_message(Message::assistant().with_text(TURN_LIMIT_TEXT))) return Flow::End;
    return end_normally();
  }
  return Flow::Continue;
}

Flow ClassicLoop::model_call() {
  const auto& provider = turn_.provider;
  auto stream = reply_parts::stream_response_from_provider(
      provider, prepared_.model_config, prepared_.system_prompt, conversation_.messages(), session_id_, prepared_.tools,
      prepared_.toolshim_tools, turn_.values.thinking_effort, wait_);
  output_text_.clear();
  const std::size_t now = count_tool_requests(conversation_.messages());

  if (!summary_awaited_ && !summary_task_) {
    summary_task_ = context_management::maybe_summarize_tool_pairs(
        provider, prepared_.model_config, session_id_, conversation_.messages(), tool_call_cutoff_,
        now > tool_requests_at_start_ ? now - tool_requests_at_start_ : 0);
  }
  it_ = Iteration{};
  it_.tool_calls_this_turn = now > tool_requests_at_start_ ? now - tool_requests_at_start_ : 0;

  for (;;) {
    auto item = stream.next(wait_);
    if (!item) {
      if (gone()) return Flow::End;
      break;  // the end, or the turn was cancelled: finish with what came
    }
    if (it_.exit_requested) break;
    if (!*item) {
      it_.error_seen = true;
      if (handle_provider_error(item->error()) == Flow::End) return Flow::End;
      break;
    }
    if (handle_item(std::move(*item)) == Flow::End) return Flow::End;
  }
  return Flow::Continue;
}

Flow ClassicLoop::handle_item(provider_types::MessageStreamItem item) {
  compaction_attempts_ = 0;
  auto& [message, usage] = *item;
  if (usage) {
    if (gone()) return Flow::End;
    // Booked with the iteration's messages, or before whatever comes first.
    auto [priced, booking] = price_session_usage(turn_.session, config_.schedule_id, *usage, std::nullopt);
    unbooked_usage_.push_back(std::move(booking));
    if (!emit(turn_types::UsageUpdate{priced})) return Flow::End;
    turn_usage_ += priced.usage;
    it_.last_usage = std::move(priced);
  }
  if (!message) return Flow::Continue;
  it_.reply_ids.assign(*message, std::as_const(conversation_).messages());

  if (message->metadata.output_token_limit_reached) it_.output_limit_reached = true;
  if (!message->content.empty() && std::ranges::all_of(message->content, [](const MessageContentBlock& b) {
        return b.as<conversation::SystemNotificationContent>() != nullptr;
      })) {
    if (!emit_message(std::move(*message))) return Flow::End;
    return Flow::Continue;
  }
  if (std::ranges::any_of(message->content, block_has_content)) it_.had_content = true;

  auto sorted = categorize_tool_requests(*message, prepared_.tools, prepared_.toolshim_tools, it_.had_thinking);
  Message full = std::move(*message);
  if (inference_) {
    sorted.filtered = std::move(sorted.filtered).with_inference(*inference_);
    full = std::move(full).with_inference(*inference_);
  }
  if (std::ranges::any_of(sorted.filtered.content, is_thinking)) it_.had_thinking = true;
  if ((!sorted.filtered.content.empty() || full.metadata.output_token_limit_reached) && !emit_message(sorted.filtered))
    return Flow::End;

  if (!sorted.requests.empty()) {
    if (handle_tool_requests(std::move(sorted.requests), full) == Flow::End) return Flow::End;
    it_.no_tools_run = false;
    return Flow::Continue;
  }
  if (full.metadata.user_visible) output_text_ += full.user_visible_content().as_concat_text();
  it_.to_add.push(std::move(full));
  return Flow::Continue;
}

Flow ClassicLoop::handle_provider_error(const ProviderError& error) {
  if (book_usage() == Flow::End) return Flow::End;
  using Kind = ProviderError::Kind;
  const std::string text = error.display();
  switch (error.kind()) {
    case Kind::Authentication: {
      otel::posthog::emit_error("auth", text);
      base::log::error("Error: " + text);
      if (gone()) return Flow::End;
      auto stored =
          persist_and_push_message_with_id(conversation_, *sessions_, session_id_, Message::from_provider_error(error));
      if (!stored) return fail(std::move(stored).error());
      if (!emit_message(std::move(*stored))) return Flow::End;
      return Flow::Continue;
    }
    case Kind::ContextLengthExceeded: {
      otel::posthog::emit_error("context_length", text);
      const std::int32_t attempt = compaction_attempts_++;
      if (attempt > 0) {
        base::log::error("Context limit exceeded after compaction - prompt too large");
        if (!emit_message(notice(SystemNotificationType::InlineMessage, OVERFLOW_AGAIN_NOTICE))) return Flow::End;
        // The turn cannot go on: it ends here, and in error, with the
        // provider's refusal, so that a headless run fails as it does for
        // any other turn left without an answer. Nothing the end of an
        // answer could add (a reminder, a retry) would fit either.
        if (!emit_message(Message::from_provider_error(error))) return Flow::End;
        it_.exit_requested = true;
        return Flow::Continue;
      }
      if (!emit_message(notice(SystemNotificationType::InlineMessage, CONTEXT_LIMIT_NOTICE))) return Flow::End;
      if (!emit_message(notice(SystemNotificationType::ProgressMessage, context_management::kCompactingNotice)))
        return Flow::End;
      auto compacted = context_management::compact_messages(turn_.provider, prepared_.model_config, session_id_,
                                                            conversation_, false, wait_);
      if (gone()) return Flow::End;
      if (!compacted) {
        otel::posthog::emit_error("compaction_failed", compacted.error().message());
        base::log::error("Compaction failed: " + compacted.error().message());
        // A failed turn, not an answer: an error block, so a headless run ends in error.
        if (!emit_message(Message::assistant().with_error(
                context_management::compaction_failed_text(compacted.error().message()))))
          return Flow::End;
        return Flow::Continue;
      }
      if (auto replaced = sessions_->replace_conversation(session_id_, compacted->conversation, {}); !replaced)
        return fail(std::move(replaced).error());
      auto [priced, booking] =
          price_session_usage(turn_.session, config_.schedule_id, compacted->usage, compacted->retained_tokens);
      if (auto recorded = sessions_->record_usage_and_add_messages(session_id_, std::span(&booking, 1), {}, {});
          !recorded)
        return fail(std::move(recorded).error());
      turn_.session.usage = booking.current;
      conversation_ = std::move(compacted->conversation);
      it_.compacted = true;
      if (!emit(ConversationReplaced{conversation_})) return Flow::End;
      return Flow::Continue;
    }
    case Kind::CreditsExhausted: {
      otel::posthog::emit_error("credits_exhausted", text);
      base::log::error("Error: " + text);
      const auto url = error.top_up_url();
      base::Json data = base::Json::object();
      data["top_up_url"] = url ? base::Json(*url) : base::Json(nullptr);
      Message shown = Message::assistant().with_system_notification_with_data(
          std::string(url ? CREDITS_URL_TEXT : CREDITS_NO_URL_TEXT), std::move(data));
      // With the provider's error after the notice: the turn got no answer,
      // and a headless run ends in error as for any other provider error.
      for (auto& block : Message::from_provider_error(error).content) shown.content.push_back(std::move(block));
      if (!emit_message(std::move(shown))) return Flow::End;
      return Flow::Continue;
    }
    case Kind::Refusal: {
      otel::posthog::emit_error("refusal", text);
      base::log::error("Error: " + text);
      const auto category = error.category();
      if (!emit_message(Message::assistant().with_text(
              "The provider refused this request.\n\n" + error.text() +
              (category ? "\n\nCategory: " + *category : std::string()) +
              "\n\nPlease start a new session to continue — resending this conversation is likely to be refused "
              "again.")))
        return Flow::End;
      it_.exit_requested = true;
      return Flow::Continue;
    }
    default:
      otel::posthog::emit_error(error.telemetry_type(), text);
      base::log::error("Error: " + text);
      if (!emit_message(Message::from_provider_error(error))) return Flow::End;
      return Flow::Continue;
  }
}

Flow ClassicLoop::after_answer() {
  steering_on_ = true;
  agent_->prompt()->with_manager([&](PromptManager& manager) { manager.load_subdirectory_hints(working_dir_); });

  if (it_.no_tools_run && !it_.exit_requested) {
    if (end_of_answer() == Flow::End) return Flow::End;
  } else {
    empty_retries_ = 0;
    if (!it_.exit_requested && final_output_refused() == Flow::End) return Flow::End;
  }

  if (store_summaries() == Flow::End) return Flow::End;

  if (it_.final_output_text) {
    output_text_ = *it_.final_output_text;
    if (!emit_message(push_message_with_id(it_.to_add, Message::assistant().with_text(*it_.final_output_text))))
      return Flow::End;
  }
  if (inference_)
    for (auto& message : it_.to_add.messages()) message = std::move(message).with_inference(*inference_);
  if (it_.last_usage)
    if (auto attached = attach_turn_usage(it_.to_add, *it_.last_usage, it_.response_id))
      if (!emit(turn_types::MessageUsageEvent{attached->first, attached->second})) return Flow::End;

  if (gone()) return Flow::End;
  // The iteration's messages go in together, with the usage of its model
  // call: a tool request never without its response. When nothing can follow
  // but the turn's end, its lease goes back with them.
  const session::TurnLeaseChange* release = nullptr;
  if (lease_ && it_.exit_requested && !agent_->has_pending_steers(session_id_) &&
      !agent_->hook_manager()->has_hooks(hooks::HookEvent::Stop))
    release = lease_->release_change();
  auto stored = sessions_->record_usage_and_add_messages(session_id_, unbooked_usage_, it_.to_add.messages(), {},
                                                         session::CommitWait::disk, release);
  if (stored) {
    unbooked_usage_stored();
    if (lease_) lease_->committed(release);
  } else {
    // Taken apart to tell which failed: usage that cannot be booked ends
    // the turn with the messages stored before its error.
    if (book_usage() == Flow::End) return Flow::End;
    stored = sessions_->add_messages(session_id_, it_.to_add.messages(), {});
  }
  if (!stored) {
    it_.to_add.clear();  // nothing more to save: the store itself failed
    return fail(std::move(stored).error());
  }
  for (auto& message : it_.to_add.messages()) conversation_.push(std::move(message));
  it_.to_add.clear();

  if (it_.exit_requested) {
    if (agent_->has_pending_steers(session_id_)) {
      it_.exit_requested = false;
      // The steer came in after the lease went back with the messages.
      if (lease_ && release)
        if (auto taken = lease_->take(); !taken) return fail(std::move(taken).error());
    } else if (stop_hooks() == Flow::End) {
      return Flow::End;
    }
  }
  return Flow::Continue;
}

Flow ClassicLoop::end_of_answer() {
  bool empty = false;
  if (!(it_.error_seen || it_.compacted || it_.output_limit_reached || it_.had_content)) empty = output_text_.empty();
  if (empty) {
    it_.to_add.clear();
  } else {
    empty_retries_ = 0;
  }

  if (auto final_output = agent_->final_output()->take_final_output()) {
    it_.final_output_text = std::move(final_output);
    it_.exit_requested = true;
    return Flow::Continue;
  }
  if (agent_->final_output()->has_tool()) {
    if (final_output_misses_ >= agents::MAX_FINAL_OUTPUT_REMINDERS) {
      base::log::warn("Final output tool was not called after every reminder; ending turn");
      return give_up_on_final_output(agents::final_output_tool::FinalOutputMiss::NotCalled);
    }
    ++final_output_misses_;
    base::log::warn("Final output tool has not been called yet. Continuing agent loop.");
    if (!emit_message(push_message_with_id(it_.to_add, Message::user().with_text(FINAL_OUTPUT_REMINDER))))
      return Flow::End;
    return Flow::Continue;
  }
  if (it_.compacted) return Flow::Continue;
  if (agent_->has_pending_steers(session_id_)) return Flow::Continue;

  const std::optional<std::string> goal = agent_->goal();
  if (goal && !goal_prompted_) {
    goal_prompted_ = true;
    push_message_with_id(it_.to_add, agent_only(Message::user().with_text(goal::goal_reminder(*goal))));
    if (!emit_message(notice(SystemNotificationType::InlineMessage, goal::goal_notice(*goal)))) return Flow::End;
    return Flow::Continue;
  }
  const std::optional<std::string> grind = agent_->grind();
  if (grind) {
    push_message_with_id(it_.to_add, agent_only(Message::user().with_text(goal::grind_reminder(*grind))));
    if (!emit_message(notice(SystemNotificationType::InlineMessage, goal::grind_notice(*grind)))) return Flow::End;
    return Flow::Continue;
  }

  agent_->set_goal(std::nullopt);
  agent_->set_grind(std::nullopt);
  // Success checks run commands and may rewrite the conversation.
  if (config_.retry_config && book_usage() == Flow::End) return Flow::End;
  auto retry = handle_retry_logic(*agent_, conversation_, config_, initial_messages_,
                                  {wait_, [this](Message message) { return emit_message(std::move(message)); }});
  if (gone()) return Flow::End;
  using RetryKind = RetryOutcome::Kind;
  if (!retry) {
    base::log::error("Retry logic failed: " + retry.error().message());
    // The task's checks could not tell: the turn ends in error, not with an answer.
    if (!emit_message(Message::assistant().with_error(retry::retry_error_text(retry.error().message()))))
      return Flow::End;
    it_.exit_requested = true;
    return Flow::Continue;
  }
  switch (retry->kind) {
    case RetryKind::Retried: {
      agent_->final_output()->clear_final_output();
      base::log::info("Retry logic triggered, restarting agent loop");
      it_.to_add.clear();
      if (auto replaced = sessions_->replace_conversation(session_id_, conversation_, {}); !replaced)
        return fail(std::move(replaced).error());
      if (!emit(ConversationReplaced{conversation_})) return Flow::End;
      return Flow::Continue;
    }
    case RetryKind::SuccessChecksPassed: it_.exit_requested = true; return Flow::Continue;
    case RetryKind::MaxAttemptsExceeded:
      if (retry->message) {
        // The task was not done: an error for the user, so a headless run
        // fails, not an answer (nor anything the model reads next time).
        output_text_ = retry->message->as_concat_text();
        Message message = push_message_with_id(it_.to_add, Message::assistant().with_error(output_text_));
        if (!emit_message(std::move(message))) return Flow::End;
      }
      it_.exit_requested = true;
      return Flow::Continue;
    case RetryKind::Skipped: break;
  }

  if (!empty || seam::inference::ends_with_successful_tool_response(conversation_.messages())) {
    it_.exit_requested = true;
  } else if (empty_retries_ >= MAX_EMPTY_ANSWER_RETRIES) {
    base::log::warn("Provider returned an empty response after retries; ending turn");
    output_text_ = std::string(EMPTY_ANSWERS_TEXT);
    // The model said nothing: the text is an error for the user, not an
    // answer to store and send back to the model.
    if (!emit_message(Message::assistant().with_error(std::string(EMPTY_ANSWERS_TEXT)).with_generated_id_if_missing()))
      return Flow::End;
    it_.exit_requested = true;
  } else {
    ++empty_retries_;
    uncounted_after_empty_answer_ = true;
    base::log::warn(
        fmt::format("Provider returned an empty response; retrying ({}/{})", empty_retries_, MAX_EMPTY_ANSWER_RETRIES));
  }
  return Flow::Continue;
}

Flow ClassicLoop::final_output_refused() {
  if (!agent_->final_output()->has_tool() || agent_->final_output()->final_output()) return Flow::Continue;
  const std::size_t refused = agents::FinalOutputTool::refused_calls(it_.to_add.messages());
  if (refused == 0) return Flow::Continue;
  // The model reads each refusal's reason in its tool response; that is its
  // reminder.
  if (final_output_misses_ + refused <= agents::MAX_FINAL_OUTPUT_REMINDERS) {
    final_output_misses_ += static_cast<std::uint32_t>(refused);
    return Flow::Continue;
  }
  base::log::warn("Final output tool call was refused after every chance to correct it; ending turn");
  return give_up_on_final_output(agents::final_output_tool::FinalOutputMiss::Refused);
}

Flow ClassicLoop::give_up_on_final_output(agents::final_output_tool::FinalOutputMiss last) {
  // Every further call would be billed and end the same way: the turn ends
  // in error, so a headless run fails instead of running into the turn limit
  // and reporting success without the answer.
  output_text_ = agents::final_output_tool::final_output_missing_message(last);
  if (!emit_message(push_message_with_id(it_.to_add, Message::assistant().with_error(output_text_))))
    return Flow::End;
  it_.exit_requested = true;
  return Flow::Continue;
}

Flow ClassicLoop::store_summaries() {
  if (!summary_task_) return Flow::Continue;
  if (book_usage() == Flow::End) return Flow::End;
  auto task = std::move(*summary_task_);
  summary_task_.reset();
  if (cancel_.is_cancelled()) task.abort();
  summary_awaited_ = true;
  auto summaries = task.handle.join(wait_);
  if (gone()) return Flow::End;
  if (!summaries) {
    task.abort();
    return Flow::Continue;
  }
  for (auto& [tool_id, summary] : *summaries) {
    std::vector<std::string> ids;
    for (const auto& message : conversation_) {
      if (!message.id) continue;
      if (message.get_tool_request_ids().contains(tool_id) || message.get_tool_response_ids().contains(tool_id))
        ids.push_back(*message.id);
    }
    if (ids.size() != 2) {
      base::log::warn(fmt::format("Expected a tool request/reply pair, but found {} matching messages", ids.size()));
      continue;
    }
    for (const auto& message_id : ids) {
      auto hidden = sessions_->storage()->update_message_metadata(session_id_, message_id,
                                                                  [](conversation::MessageMetadata metadata) {
                                                                    metadata.agent_visible = false;
                                                                    return metadata;
                                                                  });
      if (!hidden) return fail(std::move(hidden).error());
    }
    if (auto stored = sessions_->add_message(session_id_, summary, {}); !stored) return fail(std::move(stored).error());
  }
  return Flow::Continue;
}

Flow ClassicLoop::final_output_at_head(std::string output) {
  output_text_ = output;
  Message message = Message::assistant().with_text(output).with_generated_id_if_missing();
  if (!emit_message(message)) return Flow::End;
  if (gone()) return Flow::End;
  if (auto stored = sessions_->add_message(session_id_, message, {}); !stored) return fail(std::move(stored).error());
  conversation_.push(std::move(message));
  return stop_hooks();
}

Flow ClassicLoop::stop_hooks() {
  const std::string working_dir = working_dir_.string();
  const auto outcome = emit_stop_hook_blocking(*agent_, session_id_, output_text_, working_dir, cancel_);
  if (gone()) return Flow::End;
  const auto& block = outcome.blocked;
  if (!block) {
    stop_hook_done_ = true;
    return end_normally();
  }
  ++stop_hook_blocks_;
  if (stop_hook_blocks_ > stop_hook_block_cap_) {
    auto stored = persist_message_with_id(*sessions_, session_id_,
                                          stop_hook_block_cap_warning(block->hook_name, stop_hook_block_cap_));
    if (!stored) return fail(std::move(stored).error());
    if (!emit_message(std::move(*stored))) return Flow::End;
    stop_hook_done_ = true;
    return end_normally();
  }
  auto stored = persist_and_push_message_with_id(conversation_, *sessions_, session_id_,
                                                 stop_hook_denial_context_message(block->hook_name, block->reason));
  if (!stored) return fail(std::move(stored).error());
  if (!emit_message(stop_hook_denial_notification(block->hook_name))) return Flow::End;
  uncounted_after_stop_hook_ = true;
  return Flow::Continue;
}

void ClassicLoop::record_turn_outcome() {
  if (!span_ && !turn_.span) return;
  std::optional<std::string> output;
  if (!output_text_.empty() && otel::gen_ai_telemetry::capture_message_content())
    output = otel::gen_ai_telemetry::simple_output_json(output_text_);
  if (turn_.span)
    turn_.span->record([&](otel::ReplySpan& s) {
      if (output) {
        s.trace_output = output_text_;
        s.output_messages = *output;
      }
      otel::gen_ai_telemetry::record_usage(s, turn_usage_);
    });
  if (span_)
    span_->record([&](otel::ReplyStreamSpan& s) {
      if (output) s.output_messages = *output;
      otel::gen_ai_telemetry::record_usage(s, turn_usage_);
    });
}

Flow ClassicLoop::end_normally() {
  record_turn_outcome();
  if (!stop_hook_done_) {
    const auto hooks = agent_->hook_manager();
    if (hooks->has_hooks(hooks::HookEvent::Stop))
      hooks->emit(stop_hook_context(session_id_, output_text_, working_dir_.string()), cancel_);
  }
  prepared_.lease.reset();
  return Flow::End;
}

base::Result<void> ClassicLoop::store_unbooked_usage() {
  if (unbooked_usage_.empty()) return {};
  auto booked = sessions_->record_usage_and_add_messages(session_id_, unbooked_usage_, {}, {});
  if (booked) {
    unbooked_usage_stored();
  } else {
    unbooked_usage_.clear();
  }
  return booked;
}

void ClassicLoop::unbooked_usage_stored() {
  // The newest booking's counters are the session's current ones.
  if (!unbooked_usage_.empty()) turn_.session.usage = unbooked_usage_.back().current;
  unbooked_usage_.clear();
}

Flow ClassicLoop::book_usage() {
  if (unbooked_usage_.empty()) return Flow::Continue;
  if (gone()) return Flow::End;
  if (auto booked = store_unbooked_usage(); !booked) return fail(std::move(booked).error());
  return Flow::Continue;
}

void ClassicLoop::store_unstored_user_message() {
  if (!unstored_user_message_) return;
  auto message = std::move(*unstored_user_message_);
  unstored_user_message_.reset();
  if (auto stored = add_turn_messages(*sessions_, session_id_, std::span(&message, 1), lease_.get()); !stored)
    base::log::warn("Failed to store the turn's user message: " + stored.error().message());
}

void ClassicLoop::store_gathered() {
  if (it_.to_add.empty()) return;
  for (Message message : storable_on_error(it_.to_add)) {
    if (inference_) message = std::move(message).with_inference(*inference_);
    if (auto stored = sessions_->add_message(session_id_, message, {}); !stored)
      base::log::warn("Failed to store the turn's messages before its end: " + stored.error().message());
  }
  it_.to_add.clear();
}

Flow ClassicLoop::fail(base::Error error) {
  if (gone()) return Flow::End;
  store_unstored_user_message();
  if (auto booked = store_unbooked_usage(); !booked)
    base::log::warn("Failed to book the turn's usage before its error: " + booked.error().message());
  store_gathered();
  sink_.error(std::move(error));
  return Flow::End;
}

}  // namespace nuvex::turn
