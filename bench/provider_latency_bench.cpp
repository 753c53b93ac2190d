// How long a streamed chunk takes from leaving the server to reaching the
// caller of OpenAiProvider::stream (Chat Completions) as a decoded partial
// message, beside the same trip into a bare socket reader: the difference is
// what the client adds. The server stamps each chunk right before writing it
// and sends the next only once the reader has taken the previous one, so the
// figures are latency, not queueing. Goal: the client's share below 50 µs.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "providers/openai.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kChunks = 10'000;

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string http_chunk(std::string_view payload) { return fmt::format("{:x}\r\n{}\r\n", payload.size(), payload); }

// Serves one streamed Chat Completions reply per connection: chunk i carries
// the text "i", written in its own send() once `taken` reaches i.
class PacedServer {
 public:
  PacedServer() : sent(kChunks) {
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

  ~PacedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    taken = kChunks;  // releases a reply abandoned half way
    taken.notify_all();
    thread_.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

  std::vector<Clock::time_point> sent;
  // How many chunks the reader has taken in the current reply.
  std::atomic<int> taken = 0;

 private:
  void serve() {
    for (;;) {
      const int conn = ::accept(listener_, nullptr, nullptr);
      if (conn < 0) return;
      const int one = 1;
      ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (read_request(conn)) reply(conn);
      ::close(conn);
    }
  }

  static bool read_request(int conn) {
    std::string request;
    char buf[8192];
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    for (;;) {
      if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos) {
        const auto at = request.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) {
          std::from_chars(request.data() + at + 16, request.data() + head_end, length);
        }
      }
      if (head_end != std::string::npos && request.size() >= head_end + 4 + length) return true;
      const auto n = ::read(conn, buf, sizeof buf);
      if (n <= 0) return false;
      request.append(buf, static_cast<std::size_t>(n));
    }
  }

  void reply(int conn) {
    taken = 0;
    if (!send_all(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"))
      return;
    for (int i = 0; i < kChunks; ++i) {
      const std::string event = fmt::format(
          "data: {{\"id\":\"c1\",\"model\":\"gpt-4o\",\"choices\":[{{\"index\":0,\"delta\":{{\"content\":\"{}\"}}}}]}}\n\n",
          i);
      const std::string chunk = http_chunk(event);
      for (int seen = taken.load(); seen < i; seen = taken.load()) taken.wait(seen);
      sent[static_cast<std::size_t>(i)] = Clock::now();
      if (!send_all(conn, chunk)) return;
    }
    const std::string end = http_chunk("data: [DONE]\n\n") + "0\r\n\r\n";
    send_all(conn, end);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void report(benchmark::State& state, std::vector<double>& latencies, std::string_view what) {
  std::ranges::sort(latencies);
  const auto at_rank = [&](double q) { return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
  state.counters["chunks"] = static_cast<double>(latencies.size());
  state.counters["median_us"] = at_rank(0.5);
  state.counters["p99_us"] = at_rank(0.99);
  state.counters["max_us"] = latencies.back();
  fmt::print("{} over {} chunks: median {:.1f} us, p99 {:.1f} us\n", what, latencies.size(), at_rank(0.5),
             at_rank(0.99));
}

// The kernel's share: the same paced chunks read by a bare poll() and
// recv() loop, as curl waits, with no HTTP parsing or decoding. What
// the client adds is the difference between the two benchmarks.
void BM_BareSocketFloor(benchmark::State& state) {
  PacedServer server;
  std::vector<double> latencies;
  for (auto _ : state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        !send_all(fd, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n")) {
      state.SkipWithError("cannot reach the server");
      return;
    }
    std::vector<Clock::time_point> arrived(kChunks);
    std::string buf;
    std::size_t scanned = 0;
    int received = 0;
    char tmp[65536];
    while (received < kChunks) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, -1);
      const auto n = ::recv(fd, tmp, sizeof tmp, 0);
      const auto at = Clock::now();
      if (n <= 0) break;
      buf.append(tmp, static_cast<std::size_t>(n));
      constexpr std::string_view marker = "\"content\":\"";
      for (auto found = buf.find(marker, scanned); found != std::string::npos; found = buf.find(marker, scanned)) {
        int index = -1;
        std::from_chars(buf.data() + found + marker.size(), buf.data() + buf.size(), index);
        scanned = found + marker.size();
        if (index < 0 || index >= kChunks) continue;
        arrived[static_cast<std::size_t>(index)] = at;
        ++received;
        server.taken = index + 1;
        server.taken.notify_one();
      }
    }
    ::close(fd);
    if (received != kChunks) {
      state.SkipWithError(fmt::format("{} of {} chunks arrived", received, kChunks).c_str());
      return;
    }
    for (std::size_t i = 0; i < arrived.size(); ++i) latencies.push_back(micros(arrived[i] - server.sent[i]));
  }
  report(state, latencies, "bare socket floor");
}
BENCHMARK(BM_BareSocketFloor)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ChunkToCallerLatency(benchmark::State& state) {
  using nuvex::providers::ApiClient;
  using nuvex::providers::AuthMethod;
  PacedServer server;
  auto client = ApiClient::new_with_tls(server.origin(), {AuthMethod::BearerToken{"sk-bench"}}, std::nullopt);
  if (!client) {
    state.SkipWithError(client.error().message().c_str());
    return;
  }
  const auto provider = nuvex::providers::OpenAiProviderBuilder(std::move(*client)).build();
  const std::vector<nuvex::conversation::Message> messages{nuvex::conversation::Message::user().with_text("hi")};
  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(kChunks) * 4);

  for (auto _ : state) {
    auto stream = provider.stream(nuvex::provider_types::ModelConfig("gpt-4o"), "", messages, {}, {});
    if (!stream) {
      state.SkipWithError(stream.error().display().c_str());
      return;
    }
    std::vector<Clock::time_point> arrived(kChunks);
    int received = 0;
    while (auto item = stream->next()) {
      const auto at = Clock::now();
      if (!item->has_value()) {
        state.SkipWithError(item->error().display().c_str());
        return;
      }
      if (!(*item)->first) continue;
      const std::string text = (*item)->first->as_concat_text();
      int index = -1;
      std::from_chars(text.data(), text.data() + text.size(), index);
      if (index < 0 || index >= kChunks) continue;
      arrived[static_cast<std::size_t>(index)] = at;
      ++received;
      server.taken = index + 1;
      server.taken.notify_one();
    }
    if (received != kChunks) {
      state.SkipWithError(fmt::format("{} of {} chunks arrived", received, kChunks).c_str());
      return;
    }
    for (std::size_t i = 0; i < arrived.size(); ++i) latencies.push_back(micros(arrived[i] - server.sent[i]));
  }

  report(state, latencies, "chunk-to-caller latency");
}
BENCHMARK(BM_ChunkToCallerLatency)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
