// An external ACP agent's turn of 10,000 message chunks through the
// provider (the client loop, the update channel, one message per chunk),
// beside a bare ClientSideConnection that only collects the same
// notifications as records. Both talk to one long-lived agent side in this
// process over in-memory pipes, so neither pays for a program's start.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "acp_sdk/agent_side.hpp"
#include "acp_sdk/client_side.hpp"
#include "acp_sdk/types/methods.hpp"
#include "jsonrpc/byte_stream.hpp"
#include "providers/acp_agent/provider.hpp"
#include "ratio_reporter.hpp"

namespace {

using namespace nuvex;

constexpr int kChunks = 10000;

// Answers the handshake and a session at once; a prompt gets its chunks and
// then its answer, from a connection task as an agent sends them.
class ChunkingAgent final : public acp_sdk::MessageHandler {
 public:
  ChunkingAgent() {
    acp_sdk::AgentMessageChunk chunk;
    chunk.content = acp_sdk::TextContent{std::nullopt, "token ", std::nullopt};
    chunk_ = base::to_json_value(acp_sdk::SessionNotification{"s-1", chunk, std::nullopt});
  }

  base::Expected<void, jsonrpc::ErrorObject> handle_dispatch_from(jsonrpc::IncomingMessage& m,
                                                                  const acp_sdk::ClientConnection& conn) override {
    if (!m.is_request()) return {};
    if (m.method == acp_sdk::agent_method::kInitialize) {
      acp_sdk::InitializeResponse r;
      r.protocol_version = acp_sdk::kCurrentProtocolVersion;
      acp_sdk::TypedResponder<acp_sdk::InitializeResponse>(m.responder).respond(r);
    } else if (m.method == acp_sdk::agent_method::kSessionNew) {
      acp_sdk::TypedResponder<acp_sdk::NewSessionResponse>(m.responder)
          .respond(acp_sdk::NewSessionResponse{"s-1", std::nullopt, std::nullopt, std::nullopt});
    } else if (m.method == acp_sdk::agent_method::kSessionPrompt) {
      auto responder = acp_sdk::TypedResponder<acp_sdk::PromptResponse>(m.responder);
      conn.spawn_task([this, conn, responder](const base::CancellationToken&) {
        for (int i = 0; i < kChunks; ++i)
          if (!conn.notify(acp_sdk::client_method::kSessionUpdate, chunk_)) std::abort();
        acp_sdk::PromptResponse answer;
        answer.usage = acp_sdk::Usage{};
        answer.usage->output_tokens = kChunks;
        responder.respond(answer);
      });
    } else {
      return std::unexpected(jsonrpc::ErrorObject{jsonrpc::kMethodNotFound, "Method not found", std::nullopt});
    }
    return {};
  }

 private:
  base::Json chunk_;
};

// One agent side served on its own thread; `client_end` is the other end.
struct InProcessAgent {
  std::unique_ptr<jsonrpc::Transport> client_end;
  std::thread serving;

  InProcessAgent() {
    auto to_agent = jsonrpc::memory_pipe();
    auto to_client = jsonrpc::memory_pipe();
    client_end = jsonrpc::line_transport(std::move(to_client.reader), std::move(to_agent.writer));
    serving = std::thread([agent_end = jsonrpc::line_transport(std::move(to_agent.reader), std::move(to_client.writer))]() mutable {
      (void)acp_sdk::serve_agent_side("bench agent", std::move(agent_end), std::make_shared<ChunkingAgent>());
    });
  }
  // The agent side ends when the client closes its end.
  void join() {
    if (serving.joinable()) serving.join();
  }
};

providers::acp_agent::AgentStarter in_process_starter() {
  return [](const providers::acp_agent::AcpProviderConfig&) -> base::Result<providers::acp_agent::AgentLink> {
    auto agent = std::make_shared<InProcessAgent>();
    return providers::acp_agent::AgentLink{std::move(agent->client_end), [agent] { agent->join(); }};
  };
}

void BM_ProviderTurn(benchmark::State& state) {
  auto provider = providers::acp_agent::AcpProvider::start("claude-acp", {}, conversation::NuvexMode::Auto,
                                                           in_process_starter());
  if (!provider) std::abort();
  const std::vector<conversation::Message> messages = {conversation::Message::user().with_text("hi")};
  const base::CancellationToken token;
  for (auto _ : state) {
    auto stream = (*provider)->stream(provider_types::ModelConfig("current"), "", messages, {}, token);
    if (!stream) std::abort();
    int chunks = 0;
    while (auto item = stream->next(token)) {
      if (!*item) std::abort();
      if ((*item)->first) ++chunks;
    }
    if (chunks != kChunks) std::abort();
  }
}
BENCHMARK(BM_ProviderTurn)->Unit(benchmark::kMillisecond);

class CountingClient final : public acp_sdk::Client {
 public:
  void session_update(const acp_sdk::SessionNotification& notification) override {
    benchmark::DoNotOptimize(notification);
    count.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<int> count{0};
};

void BM_BareClientConnection(benchmark::State& state) {
  InProcessAgent agent;
  auto client = std::make_shared<CountingClient>();
  {
    acp_sdk::ClientSideConnection connection(std::move(agent.client_end), client);
    acp_sdk::InitializeRequest init;
    init.protocol_version = acp_sdk::kCurrentProtocolVersion;
    if (!connection.initialize(init)) std::abort();
    acp_sdk::NewSessionRequest session;
    session.cwd = "/";
    if (!connection.new_session(session)) std::abort();
    acp_sdk::PromptRequest prompt;
    prompt.session_id = "s-1";
    prompt.prompt.emplace_back(acp_sdk::TextContent{std::nullopt, "hi", std::nullopt});
    for (auto _ : state) {
      client->count = 0;
      if (!connection.prompt(prompt)) std::abort();
      // Notifications are handled on the reader thread before the answer.
      if (client->count != kChunks) std::abort();
    }
    connection.close();
  }
  agent.join();
}
BENCHMARK(BM_BareClientConnection)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  nuvex::bench::RatioReporter reporter(
      {{"provider turn / bare client connection", "BM_ProviderTurn", "BM_BareClientConnection", 1.3}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
