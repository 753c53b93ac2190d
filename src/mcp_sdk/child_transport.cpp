#include "mcp_sdk/child_transport.hpp"

#include "jsonrpc/byte_stream.hpp"

namespace nuvex::mcp {

namespace {

class ChildTransport final : public jsonrpc::Transport {
 public:
  explicit ChildTransport(base::Child child) : child_(std::move(child)) {
    inner_ = jsonrpc::line_transport(jsonrpc::fd_reader_until(child_.take_stdout(), child_.exit_fd()),
                                     jsonrpc::fd_writer(child_.take_stdin()));
  }

  base::Result<std::optional<jsonrpc::Received>> receive() override { return inner_->receive(); }
  base::Result<void> send(std::string_view message, const base::CancellationToken& token) override {
    return inner_->send(message, token);
  }
  void close() override { inner_->close(); }

 private:
  // Declared first so that it outlives the reader polling its exit descriptor.
  base::Child child_;
  std::unique_ptr<jsonrpc::Transport> inner_;
};

}  // namespace

std::unique_ptr<jsonrpc::Transport> child_transport(base::Child child) {
  return std::make_unique<ChildTransport>(std::move(child));
}

}  // namespace nuvex::mcp
