// Forwarding a paired user's message to the desktop broker, which owns the
// conversation in that set-up; nothing is relayed locally.

#include <chrono>
#include <utility>

#include "base/base64.hpp"
#include "core/gateway/handler/gateway_handler.hpp"
#include "net/http_client.hpp"
#include "net/http_error.hpp"

namespace nuvex::gateway {

namespace {

// The broker answers once the desktop has taken the message, which may wait
// for the desktop's own turn.
constexpr auto kBrokerTimeout = std::chrono::seconds(130);

base::Json receive_request(const IncomingMessage& message, const std::string& session_id) {
  base::Json attachments = base::Json::array();
  for (const auto& a : message.attachments)
    attachments.push_back({{"name", a.name}, {"mime", a.mime}, {"data", base::base64_encode(a.data)}});
  base::Json body = base::Json::object();
  body["op"] = "receive";
  body["session"] = session_id;
  body["user_id"] = message.user.user_id;
  body["message_id"] = message.message_id ? base::Json(*message.message_id) : base::Json(nullptr);
  body["text"] = message.text;
  body["attachments"] = std::move(attachments);
  return body;
}

// The client's texts name the URL, and the broker's address may carry its
// own secrets, so a failure says only what kind it was.
base::Error without_url(const base::Error& e) {
  const auto* http = e.find<net::HttpError>();
  std::string what = "request error";
  if (http && http->timeout) {
    what = "timed out";
  } else if (http && http->connect) {
    what = "could not connect";
  }
  if (!http) return base::Error("Vodever channel request failed: " + what);
  net::HttpError stripped = *http;
  stripped.url.reset();
  stripped.message = what;
  return base::Error::of(std::move(stripped), "Vodever channel request failed: " + what);
}

}  // namespace

base::Result<void> GatewayHandler::forward_to_broker(const IncomingMessage& message, const std::string& session_id,
                                                     const std::string& broker_url, const std::string& broker_token) {
  // Straight to the broker: a proxy of the environment must not see the
  // user's messages or the token.
  net::HttpClient client(net::HttpClientOptions{.proxy = std::string()});
  net::HttpRequest request;
  request.method = "POST";
  request.url = broker_url;
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Authorization", "Bearer " + broker_token);
  request.body = receive_request(message, session_id).dump();
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kBrokerTimeout);
  auto response = client.send(request);
  if (!response) return std::unexpected(without_url(response.error()));
  if (response->status < 200 || response->status > 299) return base::fail("Vodever channel request rejected");
  return {};
}

}  // namespace nuvex::gateway
