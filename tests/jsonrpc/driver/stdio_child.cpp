// A program that answers JSON-RPC requests on its own standard input and
// output through `stdio_streams`, for the tests of what it leaves behind on
// descriptors it shares with its parent.
//
// Every request is answered with {"nonblocking": <whether standard input is
// in non-blocking mode now>}. At the end of input it drops the connection
// and exits 0; with the argument "exit-holding" it calls exit() while the
// streams are still held.

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string_view>

#include "jsonrpc/peer.hpp"
#include "jsonrpc/stdio_streams.hpp"

using namespace nuvex;

int main(int argc, char** argv) {
  const bool exit_holding = argc > 1 && std::string_view(argv[1]) == "exit-holding";
  auto streams = jsonrpc::stdio_streams();
  if (!streams) {
    std::fprintf(stderr, "%s\n", streams.error().full_message().c_str());
    return 2;
  }
  std::promise<void> closed;
  jsonrpc::Handlers handlers;
  handlers.on_message = [](jsonrpc::Peer&, jsonrpc::IncomingMessage& m) {
    if (m.is_request())
      m.responder.respond(base::Json{{"nonblocking", (::fcntl(STDIN_FILENO, F_GETFL) & O_NONBLOCK) != 0}});
  };
  handlers.on_closed = [&closed] { closed.set_value(); };
  auto peer = jsonrpc::Peer::start(jsonrpc::line_transport(std::move(streams->reader), std::move(streams->writer)),
                                   std::move(handlers));
  closed.get_future().wait();
  if (exit_holding) std::exit(0);
  peer.reset();
  return 0;
}
