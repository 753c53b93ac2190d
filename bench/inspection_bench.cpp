// Inspecting one model response's tool requests before they run, at 10, 100
// and 1,000 requests: every inspector an agent carries (security with the
// threat patterns only, egress, permission over a 50-entry permission.yaml,
// repetition with a limit of 5; the adversary inspector is off for want of an
// adversary.md), then the permission filing of the batch, in approve mode.
//
// Beside it, at the same sizes, a bare loop of the same 48 compiled
// expressions (the threat table and the egress inspector's) over the texts of
// the same requests. Both report `per_request`; the cost per request should
// not grow with the batch, and the inspection should stay close to the bare
// loop: the regular expressions are the only work that has to grow with the
// text.
//
// Then one in-process tool call taken the whole way an approved call goes
// (sorting the response, dispatch, the post-tool wrapper) beside the same
// call made on the client alone.
//
// Log records are built as usual but go to a sink that drops them, so the
// figures leave out the cost of writing them anywhere.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "base/regex.hpp"
#include "core/agents/agent.hpp"
#include "core/agents/mcp_client/mcp_client_trait.hpp"
#include "core/security/egress_inspector.hpp"
#include "core/security/patterns.hpp"
#include "core/session/session_manager.hpp"
#include "core/tool_monitor/repetition_inspector.hpp"
#include "core/turn/tool_dispatch.hpp"
#include "core/turn/tool_execution.hpp"
#include "provider_types/conversation/message.hpp"
#include "store/config/config.hpp"
#include "store/config/permission_file.hpp"

namespace {

namespace fs = std::filesystem;
namespace turn = nuvex::turn;
using nuvex::base::Json;
using nuvex::conversation::Message;
using nuvex::conversation::NuvexMode;
using nuvex::conversation::ToolRequest;
using Level = nuvex::config::StoredPermissionLevel;

[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

// Settings, sessions and permissions in a folder of their own, so the user's
// files play no part; the folder goes when the process ends.
struct Root {
  fs::path dir = fs::temp_directory_path() / fmt::format("nuvex-inspection-bench-{}", ::getpid());
  Root() {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "etc");
    ::setenv("NUVEX_PATH_ROOT", dir.c_str(), 1);
    ::setenv("NUVEX_DISABLE_KEYRING", "1", 1);
    ::setenv("NUVEX_GLOBAL_CONFIG_PATH", (dir / "etc" / "config.yaml").c_str(), 1);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    for (const char* name : {"NUVEX_ADDITIONAL_CONFIG_FILES", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                             "NUVEX_MODE", "SECURITY_PROMPT_ENABLED", "SECURITY_PROMPT_ENABLED_OVERRIDE",
                             "SECURITY_PROMPT_THRESHOLD", "SECURITY_PROMPT_CLASSIFIER_ENABLED",
                             "SECURITY_COMMAND_CLASSIFIER_ENABLED", "SECURITY_COMMAND_CLASSIFIER_ENABLED_OVERRIDE"})
      ::unsetenv(name);
  }
  ~Root() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

const Root& root() {
  static const Root r;
  return r;
}

// Records are formatted as in a normal run, then dropped.
void drop_log_records() {
  auto logger = spdlog::default_logger();
  logger->sinks().clear();
  logger->sinks().push_back(std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->set_level(spdlog::level::info);
}

// Scanning by the patterns alone, as a user turns it on in config.yaml.
void write_settings() {
  const auto& settings = nuvex::config::Config::global();
  if (!settings.set_param("SECURITY_PROMPT_ENABLED", true) ||
      !settings.set_param("SECURITY_PROMPT_CLASSIFIER_ENABLED", false) ||
      !settings.set_param("SECURITY_COMMAND_CLASSIFIER_ENABLED", false))
    die("cannot write the settings");
}

// 50 standing permissions of the user: the tools the batches call among
// them, the rest other extensions' tools.
std::shared_ptr<nuvex::config::PermissionManager> permissions() {
  auto created = nuvex::config::PermissionManager::create(root().dir / "permissions");
  if (!created) die(created.error().full_message());
  auto manager = std::move(*created);
  auto set = [&](const std::string& tool, Level level) {
    if (auto r = manager->update_user_permission(tool, level); !r) die(r.error().full_message());
  };
  set("developer__shell", Level::AskBefore);
  set("developer__read_file", Level::AlwaysAllow);
  set("text_editor", Level::AlwaysAllow);
  set("fetch", Level::AskBefore);
  static constexpr Level kLevels[] = {Level::AlwaysAllow, Level::AskBefore, Level::NeverAllow};
  for (int i = 4; i < 50; ++i) set(fmt::format("extension{}__tool{}", i % 7, i), kLevels[i % 3]);
  return manager;
}

struct Bench {
  std::shared_ptr<nuvex::agents::Agent> agent;
  std::vector<Message> messages;
};

Bench& bench() {
  static Bench b = [] {
    root();
    drop_log_records();
    write_settings();
    auto sessions = nuvex::session::SessionManager::create(root().dir / "sessions");
    if (!sessions) die(sessions.error().full_message());
    nuvex::agents::AgentConfig config;
    config.session_manager = std::make_shared<nuvex::session::SessionManager>(std::move(*sessions));
    config.permission_manager = permissions();
    config.disable_hooks = true;
    config.nuvex_mode = NuvexMode::Approve;
    Bench out;
    out.agent = nuvex::agents::Agent::with_config(std::move(config));
    out.agent->repetition().set_max_repetitions(5);
    out.messages.push_back(Message::user().with_text("build the project, then push it and fetch the docs"));
    return out;
  }();
  return b;
}

struct Batch {
  std::vector<ToolRequest> requests;
  // The command, path or URL of each request, in order.
  std::vector<std::string> texts;
};

ToolRequest request(std::size_t i, std::string tool, std::string key, const std::string& value) {
  nuvex::mcp::CallToolRequestParams call;
  call.name = std::move(tool);
  call.arguments = Json::object({{std::move(key), value}});
  ToolRequest r;
  r.id = fmt::format("toolu_{:06}", i);
  r.tool_call = std::move(call);
  return r;
}

// Mostly local shell commands, some reaching the network, file reads and
// fetches; the numbers keep the texts distinct, as a model's are.
Batch build_batch(std::size_t size) {
  Batch b;
  for (std::size_t i = 0; i < size; ++i) {
    std::string tool = "developer__shell";
    std::string key = "command";
    std::string text;
    switch (i % 12) {
      case 0: text = fmt::format("ls -la src/module{}", i); break;
      case 1: text = "git status"; break;
      case 2: text = fmt::format("cargo build -p crate{}", i); break;
      case 3: text = fmt::format("grep -rn foo{} .", i); break;
      case 4: text = fmt::format("curl https://example.com/x/{}", i); break;
      case 5: text = "git push origin main"; break;
      case 6: text = fmt::format("scp f{} user@host{}:/tmp", i, i); break;
      case 7:
        tool = "developer__read_file";
        key = "path";
        text = fmt::format("/work/project/src/file{}.rs", i);
        break;
      case 8:
        tool = "text_editor";
        key = "path";
        text = fmt::format("src/lib{}.rs", i);
        break;
      case 9:
        tool = "fetch";
        key = "url";
        text = fmt::format("https://docs.example.org/page/{}", i);
        break;
      case 10: text = fmt::format("cat README.md | head -n {}", i); break;
      default: text = fmt::format("make test TARGET=t{}", i); break;
    }
    b.requests.push_back(request(i, std::move(tool), std::move(key), text));
    b.texts.push_back(std::move(text));
  }
  return b;
}

void set_per_request(benchmark::State& state) {
  state.counters["per_request"] = benchmark::Counter(
      static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_InspectAndFile(benchmark::State& state) {
  auto& b = bench();
  const auto batch = build_batch(static_cast<std::size_t>(state.range(0)));
  const auto& manager = b.agent->inspection();
  for (auto _ : state) {
    auto results = manager.inspect_tools("bench-session", batch.requests, b.messages, NuvexMode::Approve);
    auto filed = manager.process_inspection_results_with_permission_inspector(batch.requests, results);
    benchmark::DoNotOptimize(filed);
  }
  set_per_request(state);
}
BENCHMARK(BM_InspectAndFile)->Arg(10)->Arg(100)->Arg(1'000)->Unit(benchmark::kMicrosecond);

// Every match of every expression over every text, one reusable cursor per
// expression.
void BM_BarePatternLoop(benchmark::State& state) {
  const auto batch = build_batch(static_cast<std::size_t>(state.range(0)));
  std::vector<std::unique_ptr<nuvex::base::Regex::Cursor>> cursors;
  for (const auto& p : nuvex::security::threat_patterns())
    cursors.push_back(std::make_unique<nuvex::base::Regex::Cursor>(p.regex));
  for (const auto* re : nuvex::security::egress_patterns())
    cursors.push_back(std::make_unique<nuvex::base::Regex::Cursor>(*re));
  if (cursors.size() != 48) die(fmt::format("expected 48 expressions, have {}", cursors.size()));
  for (auto _ : state) {
    std::size_t hits = 0;
    for (const auto& text : batch.texts) {
      for (auto& cursor : cursors) {
        std::size_t at = 0;
        while (auto m = cursor->next(text, at)) {
          ++hits;
          // None of them matches empty text.
          if (m->end <= at) break;
          at = m->end;
        }
      }
    }
    benchmark::DoNotOptimize(hits);
  }
  set_per_request(state);
}
BENCHMARK(BM_BarePatternLoop)->Arg(10)->Arg(100)->Arg(1'000)->Unit(benchmark::kMicrosecond);

// An in-process extension with one tool that answers at once.
class EchoClient final : public nuvex::agents::mcp_client::McpClientTrait {
 public:
  template <class T>
  using ServiceResult = nuvex::agents::mcp_client::ServiceResult<T>;

  ServiceResult<nuvex::mcp::ListToolsResult> list_tools(const std::string&, std::optional<std::string>,
                                                        const nuvex::base::CancellationToken&) override {
    nuvex::mcp::ListToolsResult r;
    nuvex::mcp::Tool tool;
    tool.name = "echo";
    tool.input_schema = Json{{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}};
    r.tools.push_back(std::move(tool));
    return r;
  }
  ServiceResult<nuvex::mcp::CallToolResult> call_tool(const nuvex::agents::ToolCallContext&, const std::string&,
                                                      std::optional<Json> arguments,
                                                      const nuvex::base::CancellationToken&) override {
    nuvex::mcp::CallToolResult r;
    r.content.push_back(nuvex::mcp::TextContent{arguments ? arguments->dump() : "", std::nullopt, std::nullopt});
    return r;
  }
  std::optional<nuvex::mcp::PeerInfo> get_info() const override { return std::nullopt; }
  std::optional<std::string> get_instructions(const std::string&, const std::string&) const override {
    return std::nullopt;
  }
  ServiceResult<nuvex::mcp::ListResourcesResult> list_resources(const std::string&, std::optional<std::string>,
                                                                const nuvex::base::CancellationToken&) override {
    return nuvex::mcp::ListResourcesResult{};
  }
  ServiceResult<nuvex::mcp::ReadResourceResult> read_resource(const std::string&, const std::string&,
                                                              const nuvex::base::CancellationToken&) override {
    return nuvex::mcp::ReadResourceResult{};
  }
  ServiceResult<nuvex::mcp::ListPromptsResult> list_prompts(const std::string&, std::optional<std::string>,
                                                            const nuvex::base::CancellationToken&) override {
    return nuvex::mcp::ListPromptsResult{};
  }
  ServiceResult<nuvex::mcp::GetPromptResult> get_prompt(const std::string&, const std::string&, const Json&,
                                                        const nuvex::base::CancellationToken&) override {
    return nuvex::mcp::GetPromptResult{};
  }
  nuvex::base::Receiver<nuvex::mcp::ServerNotification> subscribe() override {
    auto [tx, rx] = nuvex::base::channel<nuvex::mcp::ServerNotification>(1);
    return std::move(rx);
  }
};

struct ToolCallBench {
  std::shared_ptr<EchoClient> client = std::make_shared<EchoClient>();
  nuvex::session::Session session;
  std::vector<nuvex::mcp::Tool> tools;
  Message response;
};

ToolCallBench& tool_call_bench() {
  static ToolCallBench t = [] {
    auto& b = bench();
    ToolCallBench out;
    b.agent->extensions()->add_client(nuvex::config::ExtensionConfig::Platform{.name = "bench"}, out.client);
    auto session = b.agent->sessions()->create_session(root().dir, "bench", nuvex::session::SessionType::User,
                                                       NuvexMode::Auto, {});
    if (!session) die(session.error().full_message());
    out.session = std::move(*session);
    auto lease = b.agent->extensions()->current_lease(out.session.id);
    for (const auto& entry : lease.tool_catalog()->entries()) out.tools.push_back(*entry.tool);
    nuvex::mcp::CallToolRequestParams call;
    call.name = "bench__echo";
    call.arguments = Json{{"text", "hello"}};
    out.response = Message::assistant().with_tool_request("toolu_1", call);
    return out;
  }();
  return t;
}

void BM_ToolCallThroughDispatch(benchmark::State& state) {
  auto& b = bench();
  auto& t = tool_call_bench();
  const auto lease = b.agent->extensions()->current_lease(t.session.id);
  for (auto _ : state) {
    auto sorted = turn::categorize_tool_requests(t.response, t.tools, {}, false);
    auto& request = sorted.requests.front();
    auto [id, dispatched] =
        turn::dispatch_tool_call_on(*b.agent, *request.tool_call, request.id, std::nullopt, t.session, lease);
    auto outcome = dispatched->result();
    benchmark::DoNotOptimize(outcome);
  }
  b.agent->repetition().reset();
}
BENCHMARK(BM_ToolCallThroughDispatch)->Unit(benchmark::kMicrosecond);

void BM_ToolCallOnClientAlone(benchmark::State& state) {
  auto& t = tool_call_bench();
  nuvex::agents::ToolCallContext context{t.session.id};
  for (auto _ : state) {
    auto outcome = t.client->call_tool(context, "echo", Json{{"text", "hello"}}, {});
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_ToolCallOnClientAlone)->Unit(benchmark::kMicrosecond);

}  // namespace
