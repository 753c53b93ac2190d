#pragma once

// The Telegram gateway: a bot reached through the Bot API over HTTPS with
// JSON bodies. It receives chat messages by long polling (`start`), hands
// each to the message sink, and answers through `send_message`, which cuts
// long replies into pieces and falls back from rich markdown to plain text
// when the API refuses a piece. Voice notes become local files the agent can
// read (voice_files.hpp).
//
// The bot token sits in every request URL, so no error text, log line or
// status output built here carries a URL or the token: transport errors come
// back with the URL replaced by the method's name.
//
// Only private chats whose sender is the chat's own partner are taken: the
// conversation partner is keyed by the chat, and in any other chat that key
// would be shared by people the pairing never saw.
//
// The Bot API base is the setting TELEGRAM_API_BASE_URL (default
// "https://api.telegram.org"), read once when the gateway is made; plain
// http is accepted only for a loopback host.
//
// Threading: the gateway is shared by its receive loop, the handler's
// message tasks and the manager; everything but the voice-file registry
// (which locks itself) is read-only after construction.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "core/gateway/gateway.hpp"
#include "core/gateway/telegram/telegram_records.hpp"
#include "core/gateway/telegram/voice_files.hpp"
#include "net/http_client.hpp"

namespace nuvex::gateway::telegram {

inline constexpr std::string_view kDefaultApiBase = "https://api.telegram.org";
inline constexpr std::string_view kApiBaseSetting = "TELEGRAM_API_BASE_URL";
inline constexpr std::chrono::seconds kConnectTimeout{10};
// Every other request (a reply, a chat action, a file's address), and the
// download of a file a user sent, which may be larger.
inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr std::chrono::seconds kDownloadTimeout{120};
inline constexpr std::chrono::seconds kPollTimeout{40};     // per getUpdates request
inline constexpr std::int64_t kLongPollSeconds = 30;        // what getUpdates asks the API to hold
inline constexpr std::chrono::seconds kPollRetryPause{5};
inline constexpr std::chrono::seconds kCleanupPeriod{600};
inline constexpr std::chrono::seconds kVoiceMaxAge{3600};

// The typed cause of a download refused for its size.
struct FileTooLarge {
  std::int64_t limit = 0;
};

// The text the agent gets in place of a voice note saved at `path`.
std::string voice_message_text(std::optional<std::int32_t> duration, const std::string& path,
                               std::optional<std::string_view> mime_type);

class ChatDispatch;

class TelegramGateway : public Gateway {
 public:
  // Reads "bot_token" (a JSON string; "missing bot_token in platform_config"
  // otherwise) from the platform configuration and the API base from the
  // settings. Sends nothing.
  static base::Result<std::shared_ptr<TelegramGateway>> create(const GatewayConfig& config);

  std::string gateway_type() const override { return "telegram"; }
  base::Result<void> start(std::shared_ptr<MessageSink> handler, base::CancellationToken cancel) override;
  base::Result<void> send_message(const PlatformUser& user, const OutgoingMessage& message) override;
  // getMe: "invalid Telegram bot token: <description>" when the API says no.
  base::Result<void> validate_config() override;
  std::map<std::string, std::string> info() const override { return {}; }

  // The URL of a Bot API method. Holds the token: never show it.
  std::string api_url(std::string_view method) const;
  // Sends one request to `method`, failing with the transport error, its URL
  // and the token taken out. A request without a time-out of its own gets
  // `kRequestTimeout`: an API that takes the request and never answers must
  // not hold a reply, or the loop, for good.
  base::Result<net::HttpResponse> send_request(std::string_view method, net::HttpRequest request,
                                               const base::CancellationToken& token = {}) const;
  // POSTs `body` as JSON to `method`.
  base::Result<net::HttpResponse> post_json(std::string_view method, const base::Json& body,
                                            const base::CancellationToken& token = {},
                                            std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
  // The response's body read as the envelope of `T`, whatever the status
  // (the API answers errors with a JSON body whose "ok" is false).
  template <class T>
  base::Result<TelegramResponse<T>> response_json(const net::HttpResponse& response) const {
    auto decoded = read_response<T>(response.body);
    if (!decoded)
      return std::unexpected(scrub(base::Error("invalid Telegram API response").caused_by(std::move(decoded).error()),
                                   {}));
    return decoded;
  }

  // One long poll from `offset`; ends early with "request cancelled" when
  // `token` fires.
  base::Result<std::vector<TelegramUpdate>> get_updates(std::optional<std::int64_t> offset,
                                                        const base::CancellationToken& token = {}) const;
  // The bytes of a file a user sent; a file over the 20 MiB cap (declared or
  // streamed) fails with FileTooLarge and a status outside 2xx with
  // "Telegram file download failed: HTTP <status>", nothing kept either way.
  base::Result<std::string> download_file(std::string_view file_id) const;

  const std::shared_ptr<VoiceTempFiles>& voice_files() const { return voice_files_; }

 private:
  TelegramGateway(std::string bot_token, std::string api_base, net::HttpClient client,
                  std::shared_ptr<VoiceTempFiles> voice_files);

  // `error` with the token and the URL of `method` taken out of every text
  // and typed cause.
  base::Error scrub(const base::Error& error, std::string_view method) const;
  base::Error scrub_url(const base::Error& error, const std::string& url, std::string_view shown) const;
  base::Result<void> send_text(std::int64_t chat_id, const std::string& text);
  // What the loop does with one update; see start.
  enum class Outcome { Handled, Skipped, Retry };
  base::Result<Outcome> process_update(const TelegramUpdate& update, const std::shared_ptr<MessageSink>& sink,
                                       bool broker_mode, ChatDispatch& dispatch,
                                       const base::CancellationToken& cancel);

  std::string bot_token_;
  std::string api_base_;
  net::HttpClient client_;
  std::shared_ptr<VoiceTempFiles> voice_files_;
};

}  // namespace nuvex::gateway::telegram
