#include "acp/stdio_server.hpp"

#include <cstddef>
#include <utility>

#include "acp/handler.hpp"
#include "acp/server_factory.hpp"
#include "acp_sdk/agent_side.hpp"
#include "base/log.hpp"
#include "jsonrpc/stdio_streams.hpp"
#include "jsonrpc/transport.hpp"
#include "net/curl_api.hpp"
#include "store/config/paths.hpp"

namespace nuvex::acp::server {

namespace {
// The largest request a client sends is a dictation recording: up to 50 MiB,
// which its base64 text and the request around it make about 67 MiB.
constexpr std::size_t kMaxAcpMessageBytes = std::size_t{72} << 20;

// The HTTP library is loaded in the background once a megabyte has come in:
// that early it means a recording (or an image) is arriving, which will be
// uploaded, and the load then runs while the rest of the message comes;
// later in a connection the library is mostly loaded already. Not at start:
// while it loads no thread can start, and serving the first requests
// starts several.
constexpr std::size_t kPreloadHttpAfterBytes = std::size_t{1} << 20;

class PreloadingReader final : public jsonrpc::ByteReader {
 public:
  explicit PreloadingReader(std::unique_ptr<jsonrpc::ByteReader> inner) : inner_(std::move(inner)) {}

  base::Result<std::size_t> read(std::span<char> buffer) override {
    auto got = inner_->read(buffer);
    if (got && read_ < kPreloadHttpAfterBytes) {
      read_ += *got;
      if (read_ >= kPreloadHttpAfterBytes) net::preload_curl_api();
    }
    return got;
  }
  void interrupt() override { inner_->interrupt(); }

 private:
  std::unique_ptr<jsonrpc::ByteReader> inner_;
  std::size_t read_ = 0;
};
}  // namespace

base::Result<void> run(RunOptions options) {
  base::log::info("listening on stdio");
  // The streams put back both descriptors' flags when they go, whichever
  // way this function is left, and on the signals that end or stop it.
  auto streams = NUVEX_TRY(jsonrpc::stdio_streams());

  AcpServerFactoryConfig config;
  config.builtins = AcpBuiltinSelection::from_requested(std::move(options.builtins));
  config.config_dir = config::Paths::config_dir();
  config.cli_platform = true;
  config.enable_scheduler = options.enable_scheduler;
  config.agent_version = std::move(options.version);
  AcpServer factory(std::move(config));
  auto agent = NUVEX_TRY(factory.create_agent());
  return serve(std::move(agent), std::make_unique<PreloadingReader>(std::move(streams.reader)),
               std::move(streams.writer));
}

base::Result<void> serve(std::shared_ptr<NuvexAcpAgent> agent, std::unique_ptr<jsonrpc::ByteReader> reader,
                         std::unique_ptr<jsonrpc::ByteWriter> writer) {
  auto handler = std::make_shared<NuvexAcpHandler>(std::move(agent));
  return acp_sdk::serve_agent_side(kConnectionName, jsonrpc::line_transport(std::move(reader), std::move(writer), kMaxAcpMessageBytes),
                                   std::move(handler));
}

}  // namespace nuvex::acp::server
