// How long a cancel takes to end a streamed read that is waiting on a stalled
// server. The goal is well under 100 ms; it should be a wakeup, not a timer.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "net/http_client.hpp"

namespace {

using namespace std::chrono_literals;

// Answers each connection with a response head and one chunk, then says
// nothing more until the client hangs up.
class StallingServer {
 public:
  StallingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~StallingServer() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes accept()
    thread_.join();
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/stall"; }

 private:
  void serve() {
    for (;;) {
      const int conn = ::accept(listener_, nullptr, nullptr);
      if (conn < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      constexpr std::string_view head =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nfirst\n\r\n";
      if (::send(conn, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size()))
        while (::read(conn, buf, sizeof buf) > 0) {
        }
      ::close(conn);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

void BM_CancelStalledStreamedRead(benchmark::State& state) {
  StallingServer server;
  nuvex::net::HttpClient client;
  for (auto _ : state) {
    nuvex::base::CancellationToken token;
    auto response = client.send_streaming({.url = server.url()}, token);
    if (!response || !response->body.next()) {
      state.SkipWithError("no first chunk");
      return;
    }
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&] {
      std::this_thread::sleep_for(2ms);  // let the read block first
      cancelled_at = std::chrono::steady_clock::now();
      token.cancel();
    });
    auto item = response->body.next();
    const auto returned_at = std::chrono::steady_clock::now();
    canceller.join();
    if (!item || *item) {
      state.SkipWithError("the read was not cancelled");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(returned_at - cancelled_at).count());
  }
}
BENCHMARK(BM_CancelStalledStreamedRead)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
