// How long a streamed chunk takes from leaving the server to reaching the
// caller as a decoded partial message, beside the same trip into a bare
// socket reader: the difference is what the client adds. One row per wire
// format: OpenAiProvider::stream (Chat Completions), the Anthropic and
// OpenRouter providers, and the Gemini and Ollama stream decoders over the
// provider HTTP client's streamed body. The server stamps each chunk right
// before writing it and sends the next only once the reader has taken the
// previous one, so the figures are latency, not queueing. Goal: the client's
// share below 50 µs.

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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "provider_types/formats/google_stream.hpp"
#include "provider_types/formats/ollama_stream.hpp"
#include "providers/anthropic.hpp"
#include "providers/openai.hpp"
#include "providers/openrouter.hpp"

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

// A streamed reply in one wire format: what comes before the first text
// event, the event carrying the text "i", and what closes the reply.
struct WireFormat {
  std::string head;
  std::function<std::string(int)> event;
  std::string tail;
};

std::string data_line(const nuvex::base::Json& payload) { return "data: " + payload.dump() + "\n\n"; }

WireFormat chat_completions() {
  return {
      "",
      [](int i) {
        return fmt::format(
            "data: "
            "{{\"id\":\"c1\",\"model\":\"gpt-4o\",\"choices\":[{{\"index\":0,\"delta\":{{\"content\":\"{}\"}}}}]}}\n\n",
            i);
      },
      "data: [DONE]\n\n"};
}

std::string anthropic_event(const nuvex::base::Json& payload) {
  return "event: " + payload["type"].get<std::string>() + "\n" + data_line(payload);
}

WireFormat anthropic_messages() {
  using nuvex::base::Json;
  const Json start = {{"type", "message_start"},
                      {"message",
                       {{"id", "msg_1"},
                        {"type", "message"},
                        {"role", "assistant"},
                        {"model", "claude-sonnet-4-5"},
                        {"content", Json::array()},
                        {"usage", {{"input_tokens", 3}, {"output_tokens", 1}}}}}};
  const Json block = {
      {"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}};
  const Json stop = {
      {"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", 2}}}};
  return {anthropic_event(start) + anthropic_event(block),
          [](int i) {
            return anthropic_event({{"type", "content_block_delta"},
                                    {"index", 0},
                                    {"delta", {{"type", "text_delta"}, {"text", std::to_string(i)}}}});
          },
          anthropic_event({{"type", "content_block_stop"}, {"index", 0}}) + anthropic_event(stop) +
              anthropic_event({{"type", "message_stop"}})};
}

WireFormat gemini_stream() {
  using nuvex::base::Json;
  const auto candidate = [](std::string text) {
    return Json::array({{{"content", {{"role", "model"}, {"parts", Json::array({{{"text", std::move(text)}}})}}}}});
  };
  Json end = {{"candidates", candidate("")},
              {"usageMetadata", {{"promptTokenCount", 3}, {"candidatesTokenCount", 2}, {"totalTokenCount", 5}}}};
  end["candidates"][0]["finishReason"] = "STOP";
  return {"", [candidate](int i) { return data_line({{"candidates", candidate(std::to_string(i))}}); }, data_line(end)};
}

// Serves one streamed reply per connection in its format: chunk i carries
// the text "i", written in its own send() once `taken` reaches i.
class PacedServer {
 public:
  explicit PacedServer(WireFormat format = chat_completions()) : sent(kChunks), format_(std::move(format)) {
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
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    if (!format_.head.empty()) head += http_chunk(format_.head);
    if (!send_all(conn, head)) return;
    for (int i = 0; i < kChunks; ++i) {
      const std::string chunk = http_chunk(format_.event(i));
      for (int seen = taken.load(); seen < i; seen = taken.load()) taken.wait(seen);
      sent[static_cast<std::size_t>(i)] = Clock::now();
      if (!send_all(conn, chunk)) return;
    }
    const std::string end = http_chunk(format_.tail) + "0\r\n\r\n";
    send_all(conn, end);
  }

  WireFormat format_;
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

using nuvex::provider_types::MessageStream;

// Opens one streamed reply from the server at `origin`; an error as text.
// What the stream reads through (the provider, or the client) goes to
// `keep`, which outlives the stream.
using OpenStream = std::function<std::optional<MessageStream>(const std::string& origin, std::shared_ptr<void>& keep,
                                                              std::string& error)>;

// Chunk-to-caller latency of the streams `open` yields from a paced server
// speaking `format`.
void measure_caller_latency(benchmark::State& state, WireFormat format, const OpenStream& open, std::string_view what) {
  PacedServer server(std::move(format));
  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(kChunks) * 4);

  for (auto _ : state) {
    std::string error;
    std::shared_ptr<void> keep;
    auto stream = open(server.origin(), keep, error);
    if (!stream) {
      state.SkipWithError(error.c_str());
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

  report(state, latencies, what);
}

using nuvex::providers::ApiClient;
using nuvex::providers::AuthMethod;

const std::vector<nuvex::conversation::Message>& hello() {
  static const std::vector<nuvex::conversation::Message> messages{nuvex::conversation::Message::user().with_text("hi")};
  return messages;
}

std::optional<ApiClient> client_for(const std::string& origin, AuthMethod auth, std::string& error) {
  auto client = ApiClient::new_with_tls(origin, std::move(auth), std::nullopt);
  if (!client) {
    error = client.error().message();
    return std::nullopt;
  }
  return std::move(*client);
}

// A provider's own stream: the provider is built once per run, as a session does.
template <class Build>
OpenStream provider_stream(AuthMethod auth, std::string model, Build build) {
  return
      [auth = std::move(auth), model = std::move(model), build](const std::string& origin, std::shared_ptr<void>& keep,
                                                                std::string& error) -> std::optional<MessageStream> {
        auto client = client_for(origin, auth, error);
        if (!client) return std::nullopt;
        const auto provider = build(std::move(*client));
        keep = provider;
        auto stream = provider->stream(nuvex::provider_types::ModelConfig(model), "", hello(), {}, {});
        if (!stream) {
          error = stream.error().display();
          return std::nullopt;
        }
        return std::move(*stream);
      };
}

// A decoder of the format over the HTTP client's streamed body, with no
// provider around it.
template <class Decode>
OpenStream decoder_stream(AuthMethod auth, std::string path, nuvex::base::Json body, Decode decode) {
  return
      [auth = std::move(auth), path = std::move(path), body = std::move(body), decode](
          const std::string& origin, std::shared_ptr<void>& keep, std::string& error) -> std::optional<MessageStream> {
        auto client = client_for(origin, auth, error);
        if (!client) return std::nullopt;
        auto held = std::make_shared<ApiClient>(std::move(*client));
        keep = held;
        auto response = held->request(path).response_post(body);
        if (!response) {
          error = response.error().message();
          return std::nullopt;
        }
        return decode(std::move(response->body));
      };
}

void BM_ChunkToCallerLatency(benchmark::State& state) {
  measure_caller_latency(state, chat_completions(),
                         provider_stream(AuthMethod{AuthMethod::BearerToken{"sk-bench"}}, "gpt-4o",
                                         [](ApiClient client) {
                                           return std::make_shared<nuvex::providers::OpenAiProvider>(
                                               nuvex::providers::OpenAiProviderBuilder(std::move(client)));
                                         }),
                         "chunk-to-caller latency");
}
BENCHMARK(BM_ChunkToCallerLatency)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_AnthropicChunkToCaller(benchmark::State& state) {
  measure_caller_latency(state, anthropic_messages(),
                         provider_stream(AuthMethod{AuthMethod::ApiKey{"x-api-key", "sk-bench"}}, "claude-sonnet-4-5",
                                         [](ApiClient client) {
                                           return std::make_shared<nuvex::providers::AnthropicProvider>(
                                               nuvex::providers::AnthropicProviderBuilder(std::move(client)));
                                         }),
                         "anthropic chunk-to-caller latency");
}
BENCHMARK(BM_AnthropicChunkToCaller)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_OpenRouterChunkToCaller(benchmark::State& state) {
  measure_caller_latency(state, chat_completions(),
                         provider_stream(AuthMethod{AuthMethod::BearerToken{"sk-bench"}}, "anthropic/claude-sonnet-4.5",
                                         [](ApiClient client) {
                                           return std::make_shared<nuvex::providers::OpenRouterProvider>(
                                               std::move(client), std::nullopt,
                                               [] { return std::optional<std::string>(); });
                                         }),
                         "openrouter chunk-to-caller latency");
}
BENCHMARK(BM_OpenRouterChunkToCaller)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_GoogleChunkToCaller(benchmark::State& state) {
  const nuvex::base::Json body = {
      {"contents",
       nuvex::base::Json::array({{{"role", "user"}, {"parts", nuvex::base::Json::array({{{"text", "hi"}}})}}})}};
  measure_caller_latency(
      state, gemini_stream(),
      decoder_stream(
          AuthMethod{AuthMethod::ApiKey{"x-goog-api-key", "sk-bench"}},
          "v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse", body,
          [](auto chunks) { return nuvex::formats::google::response_to_streaming_message(std::move(chunks)); }),
      "google chunk-to-caller latency (decoder)");
}
BENCHMARK(BM_GoogleChunkToCaller)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_OllamaChunkToCaller(benchmark::State& state) {
  const nuvex::base::Json body = {{"model", "qwen3:8b"},
                                  {"stream", true},
                                  {"messages", nuvex::base::Json::array({{{"role", "user"}, {"content", "hi"}}})}};
  measure_caller_latency(
      state, chat_completions(),
      decoder_stream(
          AuthMethod{}, "v1/chat/completions", body,
          [](auto chunks) { return nuvex::formats::ollama::response_to_streaming_message(std::move(chunks)); }),
      "ollama chunk-to-caller latency (decoder)");
}
BENCHMARK(BM_OllamaChunkToCaller)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
