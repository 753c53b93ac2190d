// What a server sends a client, cut as the input says: through the line
// framing into a JSON-RPC peer, and into the MCP client's opening exchange
// and a multi-round request. Whatever arrives, every wait must end once the
// stream does, and nothing may crash.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/cancellation.hpp"
#include "fuzz_check.hpp"
#include "jsonrpc/byte_stream.hpp"
#include "jsonrpc/peer.hpp"
#include "jsonrpc/transport.hpp"
#include "mcp_sdk/client.hpp"

namespace {

using namespace nuvex;
using namespace std::chrono_literals;

// Small enough that the fuzzer reaches it.
constexpr std::size_t kMaxMessage = 4096;

// Counts what the side under test writes and throws it away.
class CountingWriter final : public jsonrpc::ByteWriter {
 public:
  struct Count {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t messages = 0;
  };
  explicit CountingWriter(std::shared_ptr<Count> count) : count_(std::move(count)) {}
  base::Result<void> write_all(std::string_view, const base::CancellationToken&) override {
    std::lock_guard lk(count_->mu);
    ++count_->messages;
    count_->cv.notify_all();
    return {};
  }
  void close() override {}

 private:
  std::shared_ptr<Count> count_;
};

// Writes the chunks into the pipe, then ends it. With `count`, chunk k waits
// for the side under test to have written k + 1 messages, so that answers
// tend to follow their requests; a short wait bounds it, as a side that waits
// for an answer writes nothing more.
std::thread feed(std::unique_ptr<jsonrpc::ByteWriter> writer, std::vector<std::string_view> chunks,
                 std::shared_ptr<CountingWriter::Count> count) {
  return std::thread([writer = std::move(writer), chunks = std::move(chunks), count = std::move(count)] {
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      if (count) {
        std::unique_lock lk(count->mu);
        count->cv.wait_for(lk, 2ms, [&] { return count->messages > k; });
      }
      if (!writer->write_all(chunks[k])) break;
    }
  });
}

void through_peer(const std::vector<std::string_view>& chunks) {
  auto pipe = jsonrpc::memory_pipe(1024);
  auto count = std::make_shared<CountingWriter::Count>();
  auto transport =
      jsonrpc::line_transport(std::move(pipe.reader), std::make_unique<CountingWriter>(count), kMaxMessage);
  jsonrpc::Handlers handlers;
  handlers.on_request = [](jsonrpc::IncomingRequest& r) -> std::expected<jsonrpc::Json, jsonrpc::ErrorObject> {
    if (r.method == "ping") return jsonrpc::Json::object();
    return std::unexpected(jsonrpc::ErrorObject{jsonrpc::kMethodNotFound, r.method, {}});
  };
  handlers.on_notification = [](const std::string&, jsonrpc::Json) {};
  auto peer = jsonrpc::Peer::start(std::move(transport), std::move(handlers));
  std::vector<jsonrpc::PendingRequest> pending;
  for (int i = 0; i < 3; ++i) {
    auto p = peer->start_request("m", jsonrpc::Json());
    NUVEX_FUZZ_CHECK(p.has_value(), "a request on an open connection");
    pending.push_back(std::move(*p));
  }
  auto feeder = feed(std::move(pipe.writer), chunks, nullptr);
  for (auto& p : pending) {
    auto answer = p.wait();
    NUVEX_FUZZ_CHECK(answer.has_value(), "a wait without token or deadline ends with an answer");
  }
  feeder.join();
}

class Handler final : public mcp::ClientHandler {
 public:
  mcp::ClientIdentity identity() const override {
    return {std::string(mcp::kClassicProtocolVersion), mcp::Json::object(), mcp::Json{{"name", "fuzz"}}};
  }
  base::Expected<mcp::Json, mcp::ErrorData> on_request(const std::string& method, const mcp::Json&,
                                                       const base::CancellationToken&) override {
    if (method == "ping") return mcp::Json::object();
    return std::unexpected(mcp::ErrorData{-32601, method, {}});
  }
  void on_notification(const std::string&, const mcp::Json&) override {}
};

void through_client(const std::vector<std::string_view>& chunks) {
  auto pipe = jsonrpc::memory_pipe(1024);
  auto count = std::make_shared<CountingWriter::Count>();
  auto transport =
      jsonrpc::line_transport(std::move(pipe.reader), std::make_unique<CountingWriter>(count), kMaxMessage);
  auto feeder = feed(std::move(pipe.writer), chunks, count);
  const mcp::VersionOffer offer{{std::string(mcp::kModernProtocolVersion), std::string(mcp::kClassicProtocolVersion)},
                                std::string(mcp::kClassicProtocolVersion)};
  {
    auto client = mcp::ClientService::start(std::move(transport), std::make_shared<Handler>(), offer);
    if (client) {
      auto result = (*client)->request_multi_round("tools/call", mcp::Json{{"name", "t"}}, {}, {}, 300s, 3);
      if (!result) (void)result.error().display();
    } else {
      (void)client.error().display();
    }
  }  // the connection closes here, which stops a feeder still writing
  feeder.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::cut_input(data, size);
  through_peer(input.chunks);
  through_client(input.chunks);
  return 0;
}
