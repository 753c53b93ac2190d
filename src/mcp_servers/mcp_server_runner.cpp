#include "mcp_servers/mcp_server_runner.hpp"

#include <utility>

#include "base/log.hpp"
#include "jsonrpc/stdio_streams.hpp"
#include "mcp_servers/serving.hpp"

namespace nuvex::mcp_servers::mcp_server_runner {

base::Result<void> serve(mcp::ServerDefinition definition) {
  auto served = [&]() -> base::Result<void> {
    auto streams = NUVEX_TRY(jsonrpc::stdio_streams());
    return serve_server(jsonrpc::line_transport(std::move(streams.reader), std::move(streams.writer)),
                        std::move(definition));
  }();
  if (!served)
    base::log::write("nuvex_mcp::mcp_server_runner", base::log::Level::Error,
                     "serving error: " + served.error().full_message());
  return served;
}

}  // namespace nuvex::mcp_servers::mcp_server_runner
