// A transcript delta from the realtime API fake's frame to the live
// session's listener, beside a bare Beast client reading the same frames
// from the same server. Each sample is a round trip: a command goes out, the
// fake answers it with a transcript delta, and the sample ends when the delta
// has been read (through the live session: decoded and broadcast). Prints
// median and p99 of 1,000 each and the ratio of the medians (aim: <= 1.5x or
// within 1 ms). Then the cut of a 20,000-token delegation result to what is
// read back to the voice model, beside one token count of the same text
// (aim: <= 20x).

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "acp/live_voice/transcript.hpp"
#include "fakes/fake_live_server.hpp"
#include "latency_stats.hpp"
#include "providers/live/openai_live_voice_provider.hpp"

namespace {

using namespace nuvex;
using bench_stats::Clock;
constexpr int kSamples = 1000;

std::vector<double> through_live_session(const fakes::FakeLiveServer& server) {
  auto endpoints = providers::live::openai_live_endpoints(server.host());
  providers::live::OpenAiLiveClient client("sk-test", *endpoints);
  auto connected = client.existing_session("bench").connect();
  if (!connected) throw std::runtime_error(connected.error().full_message());
  auto& session = connected->session;
  std::vector<double> samples;
  for (int i = 0; i < kSamples; ++i) {
    const std::string id = fmt::format("event_{}", i);
    const auto start = Clock::now();
    if (!session.send(providers::live::openai_command::MuteInput{id})) throw std::runtime_error("send failed");
    for (;;) {
      auto item = session.next_event();
      if (!item) throw std::runtime_error("session ended");
      const auto* event = std::get_if<0>(&*item);
      const auto* decoded = event ? std::get_if<providers::live::OpenAiLiveEvent>(event) : nullptr;
      if (!decoded) throw std::runtime_error("session ended");
      const auto* delta = std::get_if<providers::live::openai_event::TranscriptDelta>(&decoded->kind);
      if (delta && delta->client_event_id == id) break;
    }
    samples.push_back(bench_stats::micros(start));
  }
  (void)session.close();
  return samples;
}

std::vector<double> through_bare_beast(const fakes::FakeLiveServer& server) {
  namespace beast = boost::beast;
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  beast::websocket::stream<asio::ip::tcp::socket> ws(io);
  asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(server.port())));
  ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
  ws.set_option(beast::websocket::stream_base::decorator(
      [](beast::websocket::request_type& r) { r.set("Authorization", "Bearer sk-test"); }));
  ws.handshake("127.0.0.1", "/v1/live/sessions/bench/attach");
  ws.text(true);
  std::vector<double> samples;
  beast::flat_buffer buffer;
  for (int i = 0; i < kSamples; ++i) {
    const std::string id = fmt::format("event_{}", i);
    const auto start = Clock::now();
    ws.write(asio::buffer(nlohmann::json{{"type", "session.input_audio.mute"}, {"event_id", id}}.dump()));
    for (;;) {
      buffer.clear();
      ws.async_read(buffer, [](beast::error_code ec, std::size_t) {
        if (ec) throw beast::system_error(ec);
      });
      io.restart();
      io.run();
      auto event = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
      if (event.value("type", std::string()) == "session.input_transcript.delta" &&
          event.value("client_event_id", std::string()) == id)
        break;
    }
    samples.push_back(bench_stats::micros(start));
  }
  ws.close(beast::websocket::close_code::normal);
  return samples;
}

// Median microseconds of `runs` calls of `f`.
template <class F>
double median_micros(int runs, F f) {
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    samples.push_back(bench_stats::micros(start));
  }
  return bench_stats::percentile(samples, 50);
}

void delegation_update_cut() {
  // About one token per word; grown until it counts 20,000.
  std::string text = "result";
  while (acp::live_voice::live_voice_token_count(text) < 20000) text += " line" + std::to_string(text.size() % 97);
  // The counter caches whole texts, so each run counts a text it has not seen.
  int round = 0;
  const double cut =
      median_micros(20, [&] { (void)acp::live_voice::bound_delegation_update(text + std::to_string(++round)); });
  const double count =
      median_micros(20, [&] { (void)acp::live_voice::live_voice_token_count(text + std::to_string(++round)); });
  std::printf("%-28s %10s\n", "20,000-token update", "p50 us");
  std::printf("%-28s %10.1f\n", "bound_delegation_update", cut);
  std::printf("%-28s %10.1f\n", "count_tokens", count);
  std::printf("ratio %.2fx (aim: <= 20x)\n", cut / count);
}

}  // namespace

int main() {
  fakes::FakeLiveServer server(nlohmann::json{{"echoTranscript", true}, {"quiet", true}});
  // Warm both paths (node's JIT, the connections) before measuring.
  (void)through_bare_beast(server);
  const auto bare = through_bare_beast(server);
  const auto live = through_live_session(server);
  const double live_p50 = bench_stats::percentile(live, 50);
  const double bare_p50 = bench_stats::percentile(bare, 50);
  std::printf("%-28s %10s %10s\n", "transcript delta round trip", "p50 us", "p99 us");
  std::printf("%-28s %10.1f %10.1f\n", "live session", live_p50, bench_stats::percentile(live, 99));
  std::printf("%-28s %10.1f %10.1f\n", "bare Beast client", bare_p50, bench_stats::percentile(bare, 99));
  std::printf("median ratio %.2fx, difference %.1f us (aim: <= 1.5x or within 1000 us)\n", live_p50 / bare_p50,
              live_p50 - bare_p50);
  delegation_update_cut();
  return 0;
}
