#include "providers/live/live_transport_websocket.hpp"

#include <algorithm>
#include <chrono>

namespace nuvex::providers::live {

using base::Result;

namespace {
constexpr std::chrono::seconds kOpenLimit{10};
}

Result<std::shared_ptr<WebSocketLiveTransport>> WebSocketLiveTransport::connect(std::string_view url,
                                                                                const net::Headers& headers,
                                                                                const std::vector<base::Json>& initial,
                                                                                base::Deadline deadline) {
  auto request = NUVEX_TRY(net::WebSocketRequest::create(url, headers));
  std::chrono::milliseconds limit = kOpenLimit;
  if (deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Clock::now());
    limit = std::clamp(left, std::chrono::milliseconds(0), limit);
  }
  auto client = net::WebSocketClient::connect(request, {.connect_timeout = limit});
  if (!client) {
    if (client.error().find<base::Elapsed>())
      return std::unexpected(base::Error("live WebSocket connection timed out").caused_by(std::move(client).error()));
    return std::unexpected(base::Error("live WebSocket connection failed").caused_by(std::move(client).error()));
  }
  auto transport = std::make_shared<WebSocketLiveTransport>(std::move(*client));
  const auto initialized_by = base::deadline_after(kOpenLimit);
  for (const auto& message : initial) {
    auto sent = transport->client_->send_text(base::to_compact(message), initialized_by);
    if (!sent && sent.error().find<base::Elapsed>()) return base::fail("live WebSocket initialization timed out");
    if (!sent) return std::unexpected(std::move(sent).error());
  }
  return transport;
}

Result<void> WebSocketLiveTransport::send(const base::Json& message, base::Deadline deadline) {
  std::lock_guard lk(send_mu_);
  return client_->send_text(base::to_compact(message), deadline);
}

std::optional<LiveReceived> WebSocketLiveTransport::try_receive() {
  std::lock_guard lk(receive_mu_);
  auto got = client_->try_receive();
  if (!got) return std::nullopt;
  if (!*got) return LiveReceived(std::unexpected(std::move(*got).error()));
  if (!**got) return LiveReceived(std::nullopt);
  auto parsed = base::parse_json((**got)->data);
  if (!parsed) return LiveReceived(std::unexpected(std::move(parsed).error()));
  return LiveReceived(std::move(*parsed));
}

void WebSocketLiveTransport::attach(std::shared_ptr<base::ChannelSignal> signal) { client_->attach(std::move(signal)); }

Result<void> WebSocketLiveTransport::close(base::Deadline deadline) {
  std::lock_guard lk(send_mu_);
  return client_->close(deadline);
}

}  // namespace nuvex::providers::live
