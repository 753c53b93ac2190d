#include "core/gateway/telegram/telegram_gateway.hpp"

#include <charconv>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "core/gateway/telegram/split_message.hpp"
#include "net/http_error.hpp"
#include "providers/host_rule.hpp"
#include "store/config/config.hpp"

namespace nuvex::gateway::telegram {

namespace {

constexpr std::string_view kRedactedToken = "<bot token>";

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// The chat id a user id names: an optional sign, then decimal digits only.
std::optional<std::int64_t> parse_chat_id(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::string_view unsigned_part = digits;
  if (!unsigned_part.empty() && unsigned_part.front() == '-') unsigned_part.remove_prefix(1);
  if (unsigned_part.empty() || unsigned_part.front() < '0' || unsigned_part.front() > '9') return std::nullopt;
  if (digits.size() != text.size() && digits.size() != unsigned_part.size()) return std::nullopt;  // "+-1"
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string api_base_setting() {
  auto value = config::Config::global().get_param<std::string>(kApiBaseSetting);
  std::string base = value && !value->empty() ? std::move(*value) : std::string(kDefaultApiBase);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

}  // namespace

std::string voice_message_text(std::optional<std::int32_t> duration, const std::string& path,
                               std::optional<std::string_view> mime_type) {
  std::string text = "The user sent a voice message";
  if (duration) text += " (duration: " + std::to_string(*duration) + "s)";
  text += ". The audio file is saved at: " + path;
  if (mime_type) text += " The file format is " + std::string(*mime_type) + ".";
  text +=
      "\n\nPlease transcribe this audio file using available command-line tools (e.g. whisper, ffmpeg, sox, or any "
      "STT utility you can find on this system) and then respond to what the user said. If no transcription tool is "
      "available, let the user know and ask them to type their message instead.";
  return text;
}

base::Result<std::shared_ptr<TelegramGateway>> TelegramGateway::create(const GatewayConfig& config) {
  const auto& platform = config.platform_config;
  if (!platform.is_object() || !platform.contains("bot_token") || !platform["bot_token"].is_string())
    return base::fail("missing bot_token in platform_config");
  std::string token = platform["bot_token"].get<std::string>();

  std::string api_base = api_base_setting();
  NUVEX_TRY(providers::require_https_unless_loopback(api_base, kApiBaseSetting));

  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) return base::fail("cannot find the temporary directory for voice files: " + ec.message());

  // HTTP/1.1 only, as the Bot API is spoken: each long poll then holds a
  // connection of its own instead of a stream shared with the replies.
  net::HttpClient client(net::HttpClientOptions{.http1_only = true});
  return std::shared_ptr<TelegramGateway>(new TelegramGateway(std::move(token), std::move(api_base), std::move(client),
                                                              std::make_shared<VoiceTempFiles>(std::move(temp))));
}

TelegramGateway::TelegramGateway(std::string bot_token, std::string api_base, net::HttpClient client,
                                 std::shared_ptr<VoiceTempFiles> voice_files)
    : bot_token_(std::move(bot_token)),
      api_base_(std::move(api_base)),
      client_(std::move(client)),
      voice_files_(std::move(voice_files)) {}

std::string TelegramGateway::api_url(std::string_view method) const {
  return api_base_ + "/bot" + bot_token_ + "/" + std::string(method);
}

base::Error TelegramGateway::scrub(const base::Error& error, std::string_view method) const {
  if (method.empty()) return scrub_url(error, {}, {});
  return scrub_url(error, api_url(method), "Telegram " + std::string(method));
}

base::Error TelegramGateway::scrub_url(const base::Error& error, const std::string& url, std::string_view shown) const {
  auto clean = [&](std::string text) {
    if (!url.empty()) {
      replace_all(text, url, shown);
      replace_all(text, net::strip_url_secrets(url), shown);
    }
    replace_all(text, bot_token_, kRedactedToken);
    return text;
  };
  std::optional<base::Error> out;
  for (const auto& link : error.chain()) {
    base::Error part(clean(link.message));
    if (link.type && *link.type == typeid(net::HttpError)) {
      auto http = *static_cast<const net::HttpError*>(link.payload.get());
      http.url.reset();
      http.message = clean(std::move(http.message));
      part = base::Error::of(std::move(http), clean(link.message));
    } else if (link.type && *link.type == typeid(std::error_code)) {
      part = base::Error::of(*static_cast<const std::error_code*>(link.payload.get()), clean(link.message));
    }
    if (!out) {
      out = std::move(part);
    } else {
      out = std::move(*out).caused_by(std::move(part));
    }
  }
  return out ? std::move(*out) : base::Error("Telegram request failed");
}

base::Result<net::HttpResponse> TelegramGateway::send_request(std::string_view method, net::HttpRequest request,
                                                              const base::CancellationToken& token) const {
  request.connect_timeout = kConnectTimeout;
  if (!request.timeout) request.timeout = kRequestTimeout;
  auto response = client_.send(request, token);
  if (!response) return std::unexpected(scrub(response.error(), method));
  return response;
}

base::Result<net::HttpResponse> TelegramGateway::post_json(std::string_view method, const base::Json& body,
                                                           const base::CancellationToken& token,
                                                           std::optional<std::chrono::milliseconds> timeout) const {
  return send_request(method,
                      net::HttpRequest{.method = "POST",
                                       .url = api_url(method),
                                       .headers = {{"Content-Type", "application/json"}},
                                       .body = base::to_compact(body),
                                       .timeout = timeout},
                      token);
}

base::Result<void> TelegramGateway::validate_config() {
  auto response = NUVEX_TRY(send_request("getMe", net::HttpRequest{.method = "GET", .url = api_url("getMe")}));
  auto answer = NUVEX_TRY(response_json<base::Json>(response));
  if (!answer.ok) return base::fail("invalid Telegram bot token: " + answer.description.value_or(""));
  if (answer.result && answer.result->is_object()) {
    auto username = answer.result->find("username");
    if (username != answer.result->end() && username->is_string())
      base::log::info("Telegram bot verified", {{"bot", username->get_ref<const std::string&>()}});
  }
  return {};
}

base::Result<void> TelegramGateway::send_message(const PlatformUser& user, const OutgoingMessage& message) {
  const auto chat_id = parse_chat_id(user.user_id);
  if (!chat_id) return base::fail("invalid chat_id: " + user.user_id);
  if (std::holds_alternative<OutgoingTyping>(message)) {
    NUVEX_TRY(post_json("sendChatAction", base::Json{{"chat_id", *chat_id}, {"action", "typing"}}));
    return {};
  }
  return send_text(*chat_id, std::get<OutgoingText>(message).text);
}

base::Result<void> TelegramGateway::send_text(std::int64_t chat_id, const std::string& text) {
  bool rich = true;
  for (const auto& piece : split_message(text, kMaxMessageBytes)) {
    if (rich) {
      const SendRichMessageRequest request{chat_id, InputRichMessage{piece}};
      auto response = NUVEX_TRY(post_json("sendRichMessage", to_json(request)));
      // An answer that does not decode counts as accepted: the piece may well
      // have been delivered, and sending it again would show it twice.
      auto answer = read_response<base::Json>(response.body);
      if (!answer || answer->ok) continue;
      base::log::warn("Telegram rejected rich markdown, falling back to plain text",
                      {{"error", answer->description ? std::string_view(*answer->description) : "unknown"}});
      rich = false;
    }
    auto response = NUVEX_TRY(post_json("sendMessage", base::Json{{"chat_id", chat_id}, {"text", piece}}));
    auto answer = NUVEX_TRY(response_json<base::Json>(response));
    if (!answer.ok) return base::fail("Telegram sendMessage failed: " + answer.description.value_or(""));
  }
  return {};
}

base::Result<std::string> TelegramGateway::download_file(std::string_view file_id) const {
  auto response = NUVEX_TRY(post_json("getFile", base::Json{{"file_id", file_id}}));
  auto answer = NUVEX_TRY(response_json<TelegramFile>(response));
  if (!answer.result) return base::fail("Telegram getFile error: " + answer.description.value_or(""));
  if (!answer.result->file_path) return base::fail("Telegram getFile returned no file_path");

  const std::string url = api_base_ + "/file/bot" + bot_token_ + "/" + *answer.result->file_path;
  auto fail_scrubbed = [&](const base::Error& e) { return std::unexpected(scrub_url(e, url, "Telegram file download")); };
  auto streaming = client_.send_streaming(
      net::HttpRequest{.method = "GET", .url = url, .timeout = kDownloadTimeout, .connect_timeout = kConnectTimeout});
  if (!streaming) return fail_scrubbed(streaming.error());
  if (streaming->status < 200 || streaming->status > 299)
    return base::fail("Telegram file download failed: HTTP " + std::to_string(streaming->status));

  const auto too_large = [] {
    return std::unexpected(base::Error::of(FileTooLarge{kMaxVoiceBytes}, "Telegram file is larger than " +
                                                                            std::to_string(kMaxVoiceBytes) + " bytes"));
  };
  std::string body;
  if (auto length = streaming->header("Content-Length")) {
    std::uint64_t declared = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
    if (ec == std::errc() && end == length->data() + length->size()) {
      if (declared > static_cast<std::uint64_t>(kMaxVoiceBytes)) return too_large();
      body.reserve(declared);
    }
  }
  while (auto chunk = streaming->body.next()) {
    if (!*chunk) return fail_scrubbed(chunk->error());
    if ((*chunk)->size() > static_cast<std::size_t>(kMaxVoiceBytes) - body.size()) return too_large();
    body += **chunk;
  }
  return body;
}

}  // namespace nuvex::gateway::telegram
