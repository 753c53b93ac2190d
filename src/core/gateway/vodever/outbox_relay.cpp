#include "core/gateway/vodever/outbox_relay.hpp"

#include <chrono>
#include <memory>
#include <string>

#include "base/file.hpp"
#include "base/sha256.hpp"
#include "core/gateway/telegram/telegram_gateway.hpp"
#include "net/http_client.hpp"

namespace nuvex::gateway {

namespace {

constexpr auto kPullPause = std::chrono::milliseconds(500);
constexpr auto kBrokerTimeout = std::chrono::seconds(130);

base::Result<net::HttpResponse> post_to_broker(const net::HttpClient& client, const OutboxBroker& broker,
                                               const base::Json& body, const base::CancellationToken& cancel) {
  return client.send({.method = "POST",
                      .url = broker.url,
                      .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + broker.token}},
                      .body = body.dump(),
                      .timeout = kBrokerTimeout,
                      .follow_redirects = false},
                     cancel);
}

base::Result<base::Json> pull(const net::HttpClient& client, const OutboxBroker& broker,
                              const base::CancellationToken& cancel) {
  auto response = NUVEX_TRY(post_to_broker(client, broker, {{"op", "pull"}}, cancel));
  if (response.status < 200 || response.status > 299) return base::fail("Vodever outbox unavailable");
  auto items = NUVEX_TRY(base::parse_json(response.body));
  if (!items.is_array()) return base::fail("invalid type: expected a sequence of outbox items");
  return items;
}

// The file as offered, or "Artifact changed before delivery": a file that
// grew past the cap, or whose size or digest is not the one the host gave.
base::Result<std::string> read_offered_file(const base::Json& item) {
  const auto& path = item.at("path").get_ref<const std::string&>();
  // The broker names the path: a link or a pipe put there must neither lead
  // elsewhere nor hold the relay, and with it the runner's shutdown.
  auto fd = NUVEX_TRY(base::open_regular_file(path));
  auto bytes = NUVEX_TRY(base::read_to_end(fd.get(), static_cast<std::size_t>(kArtifactLimit) + 1));
  auto changed = [] { return base::fail("Artifact changed before delivery"); };
  if (bytes.size() > static_cast<std::size_t>(kArtifactLimit)) return changed();
  auto size = item.find("size");
  const bool size_ok = size != item.end() && size->is_number_integer() &&
                       (size->is_number_unsigned() || size->get<std::int64_t>() >= 0) &&
                       size->get<std::uint64_t>() == bytes.size();
  auto digest = item.find("sha256");
  const bool digest_ok =
      digest != item.end() && digest->is_string() && digest->get_ref<const std::string&>() == base::sha256_hex(bytes);
  if (!size_ok || !digest_ok) return changed();
  return bytes;
}

}  // namespace

base::Result<void> deliver_vodever(const telegram::TelegramGateway& gateway, const base::Json& item,
                                   std::int64_t chat_id, const base::CancellationToken& cancel) {
  auto path = item.find("path");
  if (path == item.end() || !path->is_string()) return base::fail("Missing artifact");
  auto bytes = NUVEX_TRY(read_offered_file(item));
  auto name = item.find("name");
  std::string file_name = name != item.end() && name->is_string() ? name->get<std::string>() : "result";
  auto form = std::make_shared<net::MultipartForm>();
  form->text("chat_id", std::to_string(chat_id));
  NUVEX_TRY(form->file("document", std::move(bytes), std::move(file_name), "application/octet-stream"));
  auto response = NUVEX_TRY(gateway.send_request(
      "sendDocument", {.method = "POST", .url = gateway.api_url("sendDocument"), .multipart = form}, cancel));
  auto answer = NUVEX_TRY(gateway.response_json<base::Json>(response));
  if (!answer.ok) return base::fail("Telegram artifact delivery unconfirmed");
  return {};
}

base::Result<void> deliver_outbox_item(telegram::TelegramGateway& gateway, const base::Json& item,
                                       std::int64_t chat_id, const base::CancellationToken& cancel) {
  if (!item.is_object()) return base::fail("Missing artifact");
  auto kind = item.find("kind");
  if (kind != item.end() && kind->is_string() && kind->get_ref<const std::string&>() == "text") {
    auto text = item.find("text");
    if (text == item.end() || !text->is_string()) return base::fail("Missing result");
    // The same pieces, rich first and plain after a refusal, as every reply.
    return gateway.send_message(PlatformUser{"telegram", std::to_string(chat_id), std::nullopt},
                                OutgoingText{text->get<std::string>()});
  }
  return deliver_vodever(gateway, item, chat_id, cancel);
}

base::Result<void> run_outbox_relay(const OutboxBroker& broker, std::shared_ptr<telegram::TelegramGateway> gateway,
                                    std::int64_t chat_id, const base::CancellationToken& cancel) {
  const net::HttpClient client(net::HttpClientOptions{.proxy = std::string()});
  for (;;) {
    if (cancel.wait_for(kPullPause)) return std::unexpected(base::cancelled_error("request cancelled"));
    auto items = NUVEX_TRY(pull(client, broker, cancel));
    for (const auto& item : items) {
      const bool delivered = deliver_outbox_item(*gateway, item, chat_id, cancel).has_value();
      base::Json id = item.is_object() && item.contains("id") ? item.at("id") : base::Json(nullptr);
      base::Json ack = {{"op", "ack"}, {"id", std::move(id)}, {"success", delivered}};
      NUVEX_TRY(post_to_broker(client, broker, ack, cancel));
    }
  }
}

base::Result<void> assert_no_webhook(const telegram::TelegramGateway& gateway) {
  auto response = NUVEX_TRY(gateway.send_request("getWebhookInfo", {.method = "GET", .url = gateway.api_url("getWebhookInfo")}));
  auto answer = gateway.response_json<base::Json>(response);
  const bool none = answer && answer->ok && answer->result && answer->result->is_object() &&
                    answer->result->contains("url") && (*answer->result)["url"].is_string() &&
                    (*answer->result)["url"].get_ref<const std::string&>().empty();
  if (!none) return base::fail("Telegram polling unavailable: an existing webhook must be disconnected by its owner");
  return {};
}

}  // namespace nuvex::gateway
