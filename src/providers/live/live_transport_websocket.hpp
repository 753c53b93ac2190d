#pragma once

// The live transport over one WebSocket: each message is the compact JSON
// text of one value in a text frame; text and binary frames that arrive each
// hold one JSON value.

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "net/websocket_client.hpp"
#include "providers/live/live_transport.hpp"

namespace nuvex::providers::live {

class WebSocketLiveTransport final : public LiveTransport {
 public:
  // Opens the connection within 10 s ("live WebSocket connection timed
  // out"; other failures "live WebSocket connection failed" with the cause)
  // and sends `initial` within 10 s more ("live WebSocket initialization
  // timed out"). A bad URL or header fails before any network access.
  // `deadline`, when sooner, cuts the opening short as a time-out.
  static base::Result<std::shared_ptr<WebSocketLiveTransport>> connect(std::string_view url,
                                                                       const net::Headers& headers,
                                                                       const std::vector<base::Json>& initial,
                                                                       base::Deadline deadline = {});

  base::Result<void> send(const base::Json& message, base::Deadline deadline) override;
  // A frame that is not JSON is the parser's error.
  std::optional<LiveReceived> try_receive() override;
  void attach(std::shared_ptr<base::ChannelSignal> signal) override;
  base::Result<void> close(base::Deadline deadline) override;

  explicit WebSocketLiveTransport(std::unique_ptr<net::WebSocketClient> client) : client_(std::move(client)) {}

 private:
  std::mutex send_mu_;
  std::mutex receive_mu_;
  std::unique_ptr<net::WebSocketClient> client_;
};

}  // namespace nuvex::providers::live
