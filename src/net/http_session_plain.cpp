#include "net/http_session.hpp"

namespace nuvex::net::detail {

void run_http_session(tcp::socket socket, std::shared_ptr<Shared> shared, tcp::endpoint peer) {
  std::make_shared<HttpSession<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), std::move(shared),
                                                   std::move(peer))
      ->run();
}

}  // namespace nuvex::net::detail
