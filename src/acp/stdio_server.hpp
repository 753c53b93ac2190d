#pragma once

// `nuvex acp`: one ACP connection on the process's standard input and output,
// one agent for the life of the process. Standard output carries protocol
// lines only. The end of standard input is the normal end: the connection's
// tasks are cancelled and waited for (at most five seconds), and both
// descriptors get back the flags they had.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "jsonrpc/byte_stream.hpp"

namespace nuvex::acp {
class NuvexAcpAgent;
}  // namespace nuvex::acp

namespace nuvex::acp::server {

inline constexpr std::string_view kConnectionName = "nuvex-acp";

struct RunOptions {
  std::vector<std::string> builtins;  // the with-builtin names
  bool enable_scheduler = false;
  std::string version;  // announced at "initialize"
};

// Builds the factory and the agent, then serves standard input and output
// until the client closes its end. A start-up failure is returned before
// anything is read.
base::Result<void> run(RunOptions options);

// One connection over `reader` and `writer` until end of input; the error
// that ended it otherwise.
base::Result<void> serve(std::shared_ptr<NuvexAcpAgent> agent, std::unique_ptr<jsonrpc::ByteReader> reader,
                         std::unique_ptr<jsonrpc::ByteWriter> writer);

}  // namespace nuvex::acp::server
