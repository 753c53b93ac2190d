#include "mcp_servers/serving.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"

namespace nuvex::mcp_servers {

namespace {

// The protocol versions a built-in server speaks; a client asking for
// another gets the newest of them.
const std::vector<std::string> kProtocolVersions = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

// How long the end of the input waits for the answers still being worked
// out: a client that closes its end after its last request still gets them.
constexpr auto kAnswerGrace = std::chrono::seconds(60);

struct Shape {
  bool request = false;   // has a method and an id
  bool response = false;  // has an id and no method
  std::string method;
};

Shape shape_of(std::string_view message) {
  auto parsed = base::parse_json(message);
  Shape shape;
  if (!parsed || !parsed->is_object() || !parsed->contains("id")) return shape;
  auto method = parsed->find("method");
  if (method == parsed->end()) {
    shape.response = true;
  } else if (method->is_string()) {
    shape.request = true;
    shape.method = method->get<std::string>();
  }
  return shape;
}

// Lets messages through once the client's `initialize` has come; before it,
// the end of the input or any other message ends the connection with an
// error, so the session counts as never started. The end of the input is
// passed on once every request read so far has been answered.
class ServingTransport final : public jsonrpc::Transport {
 public:
  ServingTransport(std::unique_ptr<jsonrpc::Transport> inner, std::shared_ptr<std::atomic<bool>> started)
      : inner_(std::move(inner)), started_(std::move(started)) {}

  base::Result<std::optional<jsonrpc::Received>> receive() override {
    auto received = inner_->receive();
    if (!received) return received;
    if (!*received) {
      if (!started_->load()) return base::fail("connection closed: initialize request");
      std::unique_lock lock(mu_);
      answered_.wait_for(lock, kAnswerGrace, [this] { return unanswered_ == 0 || closed_; });
      return received;
    }
    const auto* text = std::get_if<std::string>(&**received);
    if (text == nullptr) return received;
    const Shape shape = shape_of(*text);
    if (!started_->load()) {
      if (shape.request && shape.method == "initialize") {
        started_->store(true);
      } else if (!shape.request || shape.method != "server/discover") {
        return base::fail("expected initialize request");
      }
    }
    if (shape.request) {
      std::lock_guard lock(mu_);
      ++unanswered_;
    }
    return received;
  }

  base::Result<void> send(std::string_view message, const base::CancellationToken& token) override {
    auto sent = inner_->send(message, token);
    if (shape_of(message).response) {
      std::lock_guard lock(mu_);
      if (unanswered_ > 0) --unanswered_;
      answered_.notify_all();
    }
    return sent;
  }

  void close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      answered_.notify_all();
    }
    inner_->close();
  }

 private:
  std::unique_ptr<jsonrpc::Transport> inner_;
  std::shared_ptr<std::atomic<bool>> started_;
  std::mutex mu_;
  std::condition_variable answered_;
  std::size_t unanswered_ = 0;
  bool closed_ = false;
};

}  // namespace

base::Result<void> serve_server(std::unique_ptr<jsonrpc::Transport> transport, mcp::ServerDefinition definition) {
  std::ranges::sort(definition.tools, {}, [](const mcp::ServerTool& t) -> const std::string& { return t.tool.name; });
  definition.unknown_tool_message = "tool not found";
  definition.empty_completions = true;
  definition.protocol_versions = kProtocolVersions;
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto served = mcp::serve(std::make_unique<ServingTransport>(std::move(transport), started), std::move(definition));
  if (started->load()) return {};
  if (served) return base::fail("connection closed: initialize request");
  return served;
}

void spawn_and_serve(mcp::ServerDefinition definition, std::string name, std::unique_ptr<jsonrpc::ByteReader> reader,
                     std::unique_ptr<jsonrpc::ByteWriter> writer) {
  std::thread([definition = std::move(definition), name = std::move(name), reader = std::move(reader),
               writer = std::move(writer)]() mutable {
    auto served = serve_server(jsonrpc::line_transport(std::move(reader), std::move(writer)), std::move(definition));
    if (!served)
      base::log::write("nuvex_mcp", base::log::Level::Error, "server error",
                       {{"builtin", name}, {"error", served.error().message()}});
  }).detach();
}

}  // namespace nuvex::mcp_servers
