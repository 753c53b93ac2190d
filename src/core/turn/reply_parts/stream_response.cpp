#include "core/turn/reply_parts/stream_response.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/regex.hpp"
#include "base/sentence.hpp"
#include "core/otel/gen_ai/gen_ai_telemetry.hpp"
#include "core/otel/provider_span.hpp"
#include "core/toolshim/tool_text.hpp"
#include "core/turn/reply_parts/stream_chunks.hpp"
#include "core/turn/reply_parts/stream_timing.hpp"
#include "core/turn/reply_parts/toolshim_postprocess.hpp"
#include "provider_types/conversation/conversation.hpp"
#include "provider_types/conversation/fix.hpp"
#include "provider_types/retry_policy.hpp"
#include "provider_types/retry_wait.hpp"
#include "provider_types/session_context/session_context.hpp"

namespace nuvex::turn::reply_parts {

namespace {

using conversation::Message;
using conversation::ProviderUsage;
using provider_types::MessageStream;
using provider_types::MessageStreamChunk;
using provider_types::MessageStreamItem;
using provider_types::ModelConfig;
using provider_types::Provider;
using provider_types::ProviderError;
using std::chrono::milliseconds;

// With whole-text buffering, text is held back only up to this many bytes of
// message JSON; a reply longer than that streams on rather than grow without bound.
constexpr std::uint64_t kWholeTextBufferLimit = 8 * 1024 * 1024;

// A reply that may break mid-text is retried whole, so its partial text must
// not reach the consumer.
bool wants_whole_text_buffering(const Provider& provider, const ModelConfig& config,
                                const std::vector<mcp::Tool>& provider_tools) {
  return provider.may_break_replies_mid_text(config) && !provider_tools.empty();
}

std::uint64_t json_size(const std::optional<Message>& message) {
  if (!message) return 4;  // "null"
  return base::to_compact(to_json(*message)).size();
}

// A request the provider refused over a model it does not serve names the
// models it does.
ProviderError enhance_model_error(ProviderError error, const Provider& provider, bool toolshim,
                                  const base::CancellationToken& token) {
  if (error.kind() != ProviderError::Kind::RequestFailed) return error;
  static const auto pattern = base::Regex::compile(R"((?i)\b4\d{2}\b.*model|model.*\b4\d{2}\b)");
  if (!pattern || !pattern->is_match(error.text())) return error;
  auto models = provider.fetch_recommended_models(toolshim, token);
  if (!models || models->empty()) return error;
  return ProviderError::request_failed(fmt::format("{} Available models for this provider: {}",
                                                   base::as_sentence(error.text()), fmt::join(*models, ", ")));
}

// Text continues the last text block of the same audience, so a tool-shim
// answer's calls are read from whole text, not from chunk fragments.
void collect_message(std::optional<Message>& slot, Message message) {
  if (!slot) {
    slot = std::move(message);
    return;
  }
  for (auto& block : message.content) {
    auto* text = block.as<mcp::TextContent>();
    auto* last = slot->content.empty() ? nullptr : slot->content.back().as<mcp::TextContent>();
    if (text && last && conversation::same_audience(last->annotations, text->annotations)) {
      last->text += text->text;
    } else {
      slot->content.push_back(std::move(block));
    }
  }
}

class ReplyStream {
 public:
  ReplyStream(std::shared_ptr<const Provider> provider, ModelConfig config, std::string system,
              std::vector<Message> messages, std::string session_id, std::vector<mcp::Tool> provider_tools,
              std::vector<mcp::Tool> toolshim_tools, std::optional<otel::ProviderSpan> span, bool capture)
      : provider_(std::move(provider)),
        config_(std::move(config)),
        system_(std::move(system)),
        messages_(std::move(messages)),
        session_id_(std::move(session_id)),
        provider_tools_(std::move(provider_tools)),
        toolshim_tools_(std::move(toolshim_tools)),
        span_(std::move(span)),
        capture_(capture),
        toolshim_(config_.toolshim) {}

  // The span closes with the stream, whatever ended it.
  ~ReplyStream() {
    if (span_) otel::record_provider_span(std::move(*span_));
  }
  ReplyStream(const ReplyStream&) = delete;
  ReplyStream& operator=(const ReplyStream&) = delete;

  void start_clock() { start_ = StreamClock::now(); }

  // The provider's own spans and log events, while it is called or pulled,
  // belong to the call's span.
  const otel::span::SpanContext* span_context() const { return span_ ? &span_->timing.context : nullptr; }

  provider_types::ProviderResult<MessageStream> call_provider(const base::CancellationToken& token) const {
    const otel::span::Scope scope(span_context());
    return session_context::with_session_id(session_id_, [&]() -> base::Expected<MessageStream, ProviderError> {
      auto stream = provider_->stream(config_, system_, messages_, provider_tools_, token);
      if (!stream) return std::unexpected(std::move(stream).error());
      // Providers that do their reading while pulled see the session id too.
      return session_context::with_session_id_stream(session_id_, std::move(*stream));
    });
  }

  ProviderError enhance(ProviderError error, const base::CancellationToken& token) const {
    return enhance_model_error(std::move(error), *provider_, toolshim_, token);
  }

  void set_inner(MessageStream inner) { inner_ = std::move(inner); }

  std::optional<MessageStreamItem> next(const base::CancellationToken& token) {
    const otel::span::Scope scope(span_context());
    if (phase_ == Phase::Start) {
      if (provider_->manages_own_context()) {
        phase_ = Phase::Main;
      } else {
        retry_ = provider_->retry_config();
        whole_text_ = wants_whole_text_buffering(*provider_, config_, provider_tools_);
        phase_ = Phase::FirstItem;
      }
    }
    if (phase_ == Phase::FirstItem) {
      if (auto error = hold_back(token)) return end_with(std::move(*error));
      if (phase_ == Phase::FirstItem) return std::nullopt;  // cancelled while holding back
    }
    if (phase_ == Phase::Main) return toolshim_ ? next_collected(token) : next_streamed(token);
    return std::nullopt;
  }

 private:
  enum class Phase { Start, FirstItem, Main, Ended };

  std::optional<MessageStreamItem> end_with(ProviderError error) {
    phase_ = Phase::Ended;
    return MessageStreamItem(std::unexpect, std::move(error));
  }

  // The replayed parts first, then the provider's stream. Nothing at the end
  // or when the token is cancelled; the caller tells the two apart.
  std::optional<MessageStreamItem> pull(const base::CancellationToken& token) {
    if (!replay_.empty()) {
      auto item = std::move(replay_.front());
      replay_.pop_front();
      return item;
    }
    if (!inner_) return std::nullopt;
    auto item = inner_->next(token);
    if (!item && !token.is_cancelled()) inner_.reset();
    return item;
  }

  bool held_back(const MessageStreamChunk& chunk) const {
    if (!chunk.first) return true;
    const Message& message = *chunk.first;
    if (message.metadata.output_token_limit_reached) return false;
    const bool any_text = whole_text_ && buffered_bytes_ < kWholeTextBufferLimit;
    return std::ranges::all_of(message.content, [&](const conversation::MessageContentBlock& block) {
      if (any_text)
        return block.as<mcp::TextContent>() || block.as<conversation::ThinkingContent>() ||
               block.as<conversation::RedactedThinkingContent>();
      const auto* text = block.as<mcp::TextContent>();
      return text && text->text.empty();
    });
  }

  void drop_buffer() {
    buffer_.clear();
    buffered_bytes_ = 0;
  }

  // Holds parts back until the first real content, repeating the call when
  // the provider fails before it. Returns the error that ends the stream, or
  // nothing once the main phase may start (or the token was cancelled).
  std::optional<ProviderError> hold_back(const base::CancellationToken& token) {
    for (;;) {
      auto item = pull(token);
      if (!item) {
        if (token.is_cancelled()) return std::nullopt;
        start_main();
        return std::nullopt;
      }
      if (!*item) {
        ProviderError error = std::move(*item).error();
        drop_buffer();
        if (!provider_types::retry::should_retry(error, retry_) || attempts_ >= retry_.max_retries) return error;
        ++attempts_;
        // A rate limit's own delay is waited as the server names it.
        const milliseconds delay = retry_.delay_after(error, attempts_);
        base::log::warn(fmt::format("Provider stream failed before its first item, retrying ({}/{}): {}", attempts_,
                                    retry_.max_retries, error.debug()));
        const bool skip = provider_types::retry::skip_backoff();
        std::optional<milliseconds> asked;
        if (error.kind() == ProviderError::Kind::RateLimitExceeded && error.retry_delay()) asked = delay;
        provider_types::tell_retry_wait(
            {skip ? milliseconds(0) : delay, attempts_, retry_.max_retries, asked, error.silent_for()});
        if (!skip && !base::sleep_for(delay, token)) return error;
        auto again = call_provider(token);
        if (!again) return enhance(std::move(again).error(), token);
        inner_ = std::move(*again);
        continue;
      }
      if (held_back(**item)) {
        buffered_bytes_ += json_size((*item)->first);
        buffer_.push_back(std::move(*item));
        continue;
      }
      buffer_.push_back(std::move(*item));
      start_main();
      return std::nullopt;
    }
  }

  void start_main() {
    replay_.assign(std::make_move_iterator(buffer_.begin()), std::make_move_iterator(buffer_.end()));
    drop_buffer();
    phase_ = Phase::Main;
  }

  void note_first_content(const Message& message) {
    if (!first_content_ && message_has_timing_content(message)) first_content_ = StreamClock::now();
  }

  void record_usage(ProviderUsage& usage) {
    fill_stream_timing(usage, start_, first_content_);
    if (span_) otel::gen_ai_telemetry::record_provider_usage(*span_, usage);
  }

  // Chunks without an id that continue one answer share an id, so the
  // conversation merges them; anything else ends the run.
  void assign_id(Message& message) {
    if (message.id) {
      stream_message_id_.reset();
    } else if (is_mergeable_assistant_chunk(message)) {
      if (!stream_message_id_) stream_message_id_ = Message::generate_id();
      message.id = *stream_message_id_;
    } else {
      message = std::move(message).with_generated_id();
      stream_message_id_.reset();
    }
  }

  std::optional<MessageStreamItem> next_streamed(const base::CancellationToken& token) {
    auto item = pull(token);
    if (!item) {
      if (token.is_cancelled()) return std::nullopt;
      if (span_ && telemetry_answer_) span_->output_message = std::move(*telemetry_answer_);
      phase_ = Phase::Ended;
      return std::nullopt;
    }
    if (!*item) {
      phase_ = Phase::Ended;
      return item;
    }
    auto& [message, usage] = **item;
    if (message) note_first_content(*message);
    if (usage) record_usage(*usage);
    if (message && capture_) otel::gen_ai_telemetry::append_message(telemetry_answer_, *message);
    if (message) assign_id(*message);
    return item;
  }

  // The whole answer, after the provider's stream has ended.
  std::optional<MessageStreamItem> next_collected(const base::CancellationToken& token) {
    for (;;) {
      auto item = pull(token);
      if (!item) {
        if (token.is_cancelled()) return std::nullopt;
        return finish_collected(token);
      }
      if (!*item) {
        phase_ = Phase::Ended;
        return item;
      }
      auto& [message, usage] = **item;
      if (usage) collected_usage_ = std::move(*usage);  // the latest wins; usages are not added
      if (message) {
        note_first_content(*message);
        collect_message(collected_answer_, std::move(*message));
      }
    }
  }

  std::optional<MessageStreamItem> finish_collected(const base::CancellationToken& token) {
    phase_ = Phase::Ended;
    if (collected_usage_) record_usage(*collected_usage_);
    if (collected_answer_) {
      Message answer =
          toolshim_postprocess(std::move(*collected_answer_), toolshim_tools_, token).with_generated_id_if_missing();
      if (capture_ && span_) span_->output_message = answer;
      return MessageStreamItem(MessageStreamChunk(std::move(answer), std::move(collected_usage_)));
    }
    if (collected_usage_) return MessageStreamItem(MessageStreamChunk(std::nullopt, std::move(collected_usage_)));
    return std::nullopt;
  }

  std::shared_ptr<const Provider> provider_;
  ModelConfig config_;
  std::string system_;
  std::vector<Message> messages_;
  std::string session_id_;
  std::vector<mcp::Tool> provider_tools_;
  std::vector<mcp::Tool> toolshim_tools_;
  std::optional<otel::ProviderSpan> span_;
  bool capture_;
  bool toolshim_;
  StreamClock::time_point start_;

  Phase phase_ = Phase::Start;
  std::optional<MessageStream> inner_;
  std::deque<MessageStreamItem> replay_;

  provider_types::retry::RetryConfig retry_;
  std::uint64_t attempts_ = 0;
  std::vector<MessageStreamItem> buffer_;
  std::uint64_t buffered_bytes_ = 0;
  bool whole_text_ = false;

  std::optional<StreamClock::time_point> first_content_;
  std::optional<std::string> stream_message_id_;
  std::optional<Message> telemetry_answer_;
  std::optional<Message> collected_answer_;
  std::optional<ProviderUsage> collected_usage_;
};

// Only what the model may see, repaired and merged as a request needs it;
// with the tool shim, tool traffic becomes plain text.
std::vector<Message> request_messages(std::span<const Message> messages, bool toolshim) {
  conversation::Conversation visible(conversation::agent_visible_messages(messages));
  // The list as it was is kept only for a debug record that will be written.
  std::optional<std::vector<Message>> before;
  if (base::log::enabled(base::log::Level::Debug)) before = visible.messages();
  auto [fixed, issues] = conversation::fix_conversation(std::move(visible));
  if (!issues.empty() && before)
    base::log::debug("Conversation issue fixed: " +
                     conversation::debug_conversation_fix(*before, fixed.messages(), issues));
  auto request = conversation::merge_consecutive_messages_for_request(std::move(fixed).into_messages());
  if (toolshim) return toolshim::convert_tool_messages_to_text(request);
  return request;
}

// The call itself, over the request's messages as they go out.
MessageStream stream_request(std::shared_ptr<const Provider> provider, ModelConfig model_config,
                             std::string_view system, std::vector<Message> request, std::string_view session_id,
                             std::vector<mcp::Tool> provider_tools, std::vector<mcp::Tool> toolshim_tools,
                             std::optional<provider_types::ThinkingEffort> thinking_effort,
                             const base::CancellationToken& token) {
  std::optional<otel::ProviderSpan> span;
  bool capture = false;
  if (otel::provider_spans_enabled()) {
    span.emplace();
    span->timing = otel::span::begin();
    span->session_id = std::string(session_id);
    span->conversation_id = std::string(session_id);
    span->provider_name = provider->get_name();
    span->request_model = model_config.model_name;
    otel::gen_ai_telemetry::record_request_params(*span, model_config);
    capture = otel::gen_ai_telemetry::capture_message_content();
    if (capture) span->input_messages = request;
  }

  ModelConfig effective = std::move(model_config).with_default_thinking_effort(thinking_effort);
  auto state = std::make_unique<ReplyStream>(std::move(provider), std::move(effective), std::string(system),
                                             std::move(request), std::string(session_id), std::move(provider_tools),
                                             std::move(toolshim_tools), std::move(span), capture);

  state->start_clock();
  base::log::debug("WAITING_LLM_STREAM_START");
  auto first = state->call_provider(token);
  base::log::debug("WAITING_LLM_STREAM_END");
  if (!first) {
    std::vector<MessageStreamItem> only;
    only.emplace_back(std::unexpect, state->enhance(std::move(first).error(), token));
    return MessageStream::from_vector(std::move(only));
  }
  state->set_inner(std::move(*first));
  return MessageStream(
      [state = std::move(state)](const base::CancellationToken& pull_token) { return state->next(pull_token); });
}

}  // namespace

MessageStream stream_response_from_provider(std::shared_ptr<const Provider> provider, ModelConfig model_config,
                                            std::string_view system, std::span<const Message> messages,
                                            std::string_view session_id, std::vector<mcp::Tool> provider_tools,
                                            std::vector<mcp::Tool> toolshim_tools,
                                            std::optional<provider_types::ThinkingEffort> thinking_effort,
                                            const base::CancellationToken& token) {
  auto request = request_messages(messages, model_config.toolshim);
  return stream_request(std::move(provider), std::move(model_config), system, std::move(request), session_id,
                        std::move(provider_tools), std::move(toolshim_tools), thinking_effort, token);
}

MessageStream stream_prepared_response_from_provider(std::shared_ptr<const Provider> provider, ModelConfig model_config,
                                                     std::string_view system, std::vector<Message> request,
                                                     std::string_view session_id, std::vector<mcp::Tool> provider_tools,
                                                     std::vector<mcp::Tool> toolshim_tools,
                                                     std::optional<provider_types::ThinkingEffort> thinking_effort,
                                                     const base::CancellationToken& token) {
  if (model_config.toolshim) request = toolshim::convert_tool_messages_to_text(request);
  return stream_request(std::move(provider), std::move(model_config), system, std::move(request), session_id,
                        std::move(provider_tools), std::move(toolshim_tools), thinking_effort, token);
}

}  // namespace nuvex::turn::reply_parts
