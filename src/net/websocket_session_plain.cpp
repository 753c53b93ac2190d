#include "net/websocket_session.hpp"

namespace nuvex::net::detail {

void accept_websocket(beast::tcp_stream&& stream, std::shared_ptr<Shared> shared,
                      http::request<http::string_body> request, Headers extra, WebSocketOpened on_open) {
  accept_websocket_on(std::move(stream), std::move(shared), std::move(request), std::move(extra), std::move(on_open));
}

}  // namespace nuvex::net::detail
