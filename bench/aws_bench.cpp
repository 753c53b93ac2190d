// The AWS signer and event-stream decoder beside their bare work: signing a
// 64 KiB body against the HMAC chain plus the body's SHA-256 alone, and
// decoding 10,000 frames against a CRC32 walk over the same bytes.

#include <benchmark/benchmark.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "aws/event_stream.hpp"
#include "aws/sigv4.hpp"
#include "base/sha256.hpp"
#include "ratio_reporter.hpp"

namespace {

using namespace nuvex;

const std::string& body() {
  static const std::string b(64 * 1024, 'x');
  return b;
}

void BM_SignRequest64KiB(benchmark::State& state) {
  const aws::Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "token", std::nullopt};
  for (auto _ : state) {
    net::HttpRequest r{.method = "POST",
                       .url = "https://bedrock-runtime.us-east-1.amazonaws.com/model/us.anthropic.claude-sonnet-4-5-"
                              "20250929-v1%3A0/converse-stream",
                       .headers = {{"Content-Type", "application/json"}, {"agent-session-id", "s1"}},
                       .body = body()};
    auto ok = aws::sign_request(r, creds, {.region = "us-east-1", .service = "bedrock", .time = std::chrono::system_clock::now()});
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(r.headers.back());
  }
}
BENCHMARK(BM_SignRequest64KiB);

// Four HMACs of the key chain, one of the string to sign, and the two
// SHA-256 digests every signature needs.
void BM_BareHmacChainAndSha256(benchmark::State& state) {
  for (auto _ : state) {
    auto payload = base::sha256_hex(body());
    auto canonical = base::sha256_hex(payload);
    auto key = aws::signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20260101", "us-east-1", "bedrock");
    auto sig = aws::hmac_sha256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), canonical);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_BareHmacChainAndSha256);

const std::string& frames() {
  static const std::string wire = [] {
    std::string out;
    for (int i = 0; i < 10000; ++i)
      out += aws::event_stream::encode(
          {{{":message-type", std::string("event")}, {":event-type", std::string("contentBlockDelta")},
            {":content-type", std::string("application/json")}},
           R"({"contentBlockIndex":0,"delta":{"text":"Hello, world"},"p":"abcdefghij"})"});
    return out;
  }();
  return wire;
}

// The body arrives as 16 KiB chunks the transport has already copied out.
void BM_DecodeTenThousandFrames(benchmark::State& state) {
  const std::string& wire = frames();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < wire.size(); at += 16384) chunks.emplace_back(wire.substr(at, 16384));
    state.ResumeTiming();
    aws::event_stream::Decoder d;
    std::size_t n = 0;
    for (auto& chunk : chunks) {
      d.feed(std::move(chunk));
      while (true) {
        auto m = d.next_view();
        if (!m || !*m) break;
        benchmark::DoNotOptimize((*m)->string_header(":event-type"));
        ++n;
      }
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_DecodeTenThousandFrames);

// The two checksums of every frame, found by reading each prelude's length.
void BM_BareCrc32Walk(benchmark::State& state) {
  const std::string& wire = frames();
  for (auto _ : state) {
    std::uint32_t acc = 0;
    for (std::size_t at = 0; at + 12 <= wire.size();) {
      const auto* p = reinterpret_cast<const unsigned char*>(wire.data() + at);
      const std::uint32_t total = (std::uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
      acc ^= aws::event_stream::crc32(std::string_view(wire).substr(at, 8));
      acc ^= aws::event_stream::crc32(std::string_view(wire).substr(at, total - 4));
      at += total;
    }
    benchmark::DoNotOptimize(acc);
  }
}
BENCHMARK(BM_BareCrc32Walk);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  nuvex::bench::RatioReporter reporter(
      {{"sign 64 KiB / bare HMAC chain + SHA-256", "BM_SignRequest64KiB", "BM_BareHmacChainAndSha256", 1.3},
       {"decode 10,000 frames / bare CRC32 walk", "BM_DecodeTenThousandFrames", "BM_BareCrc32Walk", 1.5}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return 0;
}
