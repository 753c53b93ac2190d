// The receive side of the Telegram gateway: the long-poll loop and what it
// makes of each update.

#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/task_pool.hpp"
#include "core/gateway/telegram/chat_dispatch.hpp"
#include "core/gateway/telegram/telegram_gateway.hpp"

namespace nuvex::gateway::telegram {

namespace {

bool broker_mode(const MessageSink& sink) {
  const auto& platform = sink.config().platform_config;
  return platform.is_object() && platform.contains("vodever_broker_url");
}

std::optional<std::string> display_name(const std::optional<TelegramUser>& from) {
  if (!from) return std::nullopt;
  std::string name = from->first_name;
  if (from->last_name) name += " " + *from->last_name;
  return name;
}

// Runs the voice-file cleanup at once and then every period until `cancel`.
void start_cleanup(std::shared_ptr<VoiceTempFiles> files, base::CancellationToken cancel) {
  base::spawn([files = std::move(files), cancel = std::move(cancel)] {
    do {
      if (auto removed = files->cleanup(kVoiceMaxAge); !removed)
        base::log::warn("failed to clean up Telegram voice files", {{"error", removed.error().full_message()}});
    } while (!cancel.wait_for(kCleanupPeriod));
  }).detach();
}

}  // namespace

base::Result<std::vector<TelegramUpdate>> TelegramGateway::get_updates(std::optional<std::int64_t> offset,
                                                                       const base::CancellationToken& token) const {
  base::Json body{{"timeout", kLongPollSeconds}, {"allowed_updates", base::Json::array({"message"})}};
  if (offset) body["offset"] = *offset;
  auto response = NUVEX_TRY(post_json("getUpdates", body, token, kPollTimeout));
  auto answer = NUVEX_TRY(response_json<std::vector<TelegramUpdate>>(response));
  if (answer.result) return std::move(*answer.result);
  return base::fail("Telegram API error: " + answer.description.value_or(""));
}

base::Result<void> TelegramGateway::start(std::shared_ptr<MessageSink> handler, base::CancellationToken cancel) {
  base::log::info("Telegram gateway starting long-poll loop");
  start_cleanup(voice_files_, cancel);

  const auto dispatch = ChatDispatch::make();
  std::optional<std::int64_t> offset;
  while (true) {
    if (cancel.is_cancelled()) break;
    auto batch = get_updates(offset, cancel);
    if (cancel.is_cancelled()) break;
    if (!batch) {
      base::log::error("Telegram poll error", {{"error", batch.error().full_message()}});
      std::this_thread::sleep_for(kPollRetryPause);
      continue;
    }
    for (const auto& update : *batch) {
      const std::int64_t pending = update.update_id + 1;
      const bool broker = broker_mode(*handler);
      if (!broker) offset = pending;
      const Outcome outcome = NUVEX_TRY(process_update(update, handler, broker, *dispatch, cancel));
      if (cancel.is_cancelled()) break;
      if (outcome == Outcome::Retry) {
        // The failed update and the rest of the batch come again with the
        // next poll, the offset not having moved past them.
        std::this_thread::sleep_for(kPollRetryPause);
        break;
      }
      offset = pending;
    }
  }
  base::log::info("Telegram gateway shutting down");
  return {};
}

base::Result<TelegramGateway::Outcome> TelegramGateway::process_update(const TelegramUpdate& update,
                                                                       const std::shared_ptr<MessageSink>& sink,
                                                                       bool broker, ChatDispatch& dispatch,
                                                                       const base::CancellationToken& cancel) {
  if (!update.message) return Outcome::Skipped;
  const TelegramMessage& message = *update.message;

  // The chat is the user; only a private chat with its own partner speaking
  // is one person, so any other chat could let strangers act as the paired
  // user.
  if (message.chat.type != "private" || !message.from || !message.from->id || *message.from->id != message.chat.id) {
    base::log::info("gateway ignored a message outside a private chat", {{"chat_type", message.chat.type}});
    return Outcome::Skipped;
  }

  IncomingMessage incoming{
      .user = PlatformUser{"telegram", std::to_string(message.chat.id), display_name(message.from)},
      .text = {},
      .attachments = {},
      .message_id = std::to_string(message.message_id),
  };

  const auto& note = message.voice ? message.voice : message.audio;
  if (note && !broker) {
    if (note->file_size && *note->file_size > kMaxVoiceBytes) {
      base::log::warn("voice file exceeds size limit, skipping", {{"file_size", *note->file_size}});
      return Outcome::Skipped;
    }
    auto bytes = download_file(note->file_id);
    if (!bytes) {
      base::log::error("failed to download voice file from Telegram", {{"error", bytes.error().full_message()}});
      return Outcome::Skipped;
    }
    const std::optional<std::string_view> mime =
        note->mime_type ? std::optional<std::string_view>(*note->mime_type) : std::nullopt;
    auto path = voice_files_->save(*bytes, mime);
    if (!path) {
      base::log::error("failed to save voice file", {{"error", path.error().full_message()}});
      return Outcome::Skipped;
    }
    incoming.text = voice_message_text(note->duration, path->string(), mime);
  } else if (note) {
    if (!note->file_size || *note->file_size > kMaxVoiceBytes) return Outcome::Skipped;
    auto bytes = download_file(note->file_id);
    if (!bytes) {
      // Telegram promised a size within the cap and sent more: not a reason
      // to stop the gateway.
      if (bytes.error().find<FileTooLarge>()) return Outcome::Skipped;
      return std::unexpected(std::move(bytes).error());
    }
    incoming.attachments.push_back(
        Attachment{"voice.ogg", note->mime_type.value_or("audio/ogg"), std::move(*bytes)});
  } else if (message.text) {
    incoming.text = *message.text;
  } else {
    return Outcome::Skipped;
  }

  if (!broker) {
    // Stopped while the dispatch was full: the loop ends before the next poll.
    (void)dispatch.post(message.chat.id, [sink, incoming = std::move(incoming)]() mutable {
      if (auto handled = sink->handle_message(std::move(incoming)); !handled)
        base::log::error("error handling Telegram message", {{"error", handled.error().full_message()}});
    }, cancel);
    return Outcome::Handled;
  }
  if (!sink->handle_message(std::move(incoming))) return Outcome::Retry;
  return Outcome::Handled;
}

}  // namespace nuvex::gateway::telegram
