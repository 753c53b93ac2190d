#include "net/http_session.hpp"

namespace nuvex::net::detail {

void run_https_session(tcp::socket socket, std::shared_ptr<Shared> shared, tcp::endpoint peer) {
  using Tls = beast::ssl_stream<beast::tcp_stream>;
  auto& context = *shared->ssl;
  std::make_shared<HttpSession<Tls>>(Tls(beast::tcp_stream(std::move(socket)), context), std::move(shared),
                                     std::move(peer))
      ->run();
}

}  // namespace nuvex::net::detail
