// A new lease's tool catalog over 50 extensions of 100 tools each, served by
// in-process clients that hand over already-decoded tool lists, against the
// bare parse of the same 50 `tools/list` replies:
//
//   BM_CatalogCold  every extension's tool list stale, so each one is listed,
//                   renamed, marked and its schemas normalised again;
//   BM_CatalogWarm  every list cached: a new lease assembles the catalog;
//   BM_BareParse    nlohmann::ordered_json::parse of the 50 reply texts.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/agents/extension_manager/manager.hpp"
#include "core/agents/mcp_client/mcp_client_trait.hpp"
#include "mcp_sdk/results.hpp"

namespace {

using namespace nuvex;
using agents::extension_manager::ExtensionManager;
using agents::mcp_client::ServiceResult;
using base::Json;

constexpr int kExtensions = 50;
constexpr int kToolsPerExtension = 100;

// Shaped like the schemas TypeScript and Python servers generate: plain
// properties, an enum, a oneOf of string constants, a reference into $defs,
// descriptions at every level.
Json tool_json(int extension, int index) {
  const std::string noun = fmt::format("item{}_{}", extension, index);
  Json properties = Json::object();
  properties["path"] = {{"type", "string"},
                        {"description", fmt::format("Absolute path of the {} to work on; relative paths are "
                                                    "resolved against the session's working directory.",
                                                    noun)}};
  properties["mode"] = {{"type", "string"},
                        {"enum", {"read", "write", "append", "truncate"}},
                        {"description", "How the file is opened."}};
  properties["format"] = {{"description", "The encoding of the returned content."},
                          {"oneOf",
                           {{{"type", "string"}, {"const", "json"}, {"description", "one JSON document"}},
                            {{"type", "string"}, {"const", "yaml"}, {"description", "YAML, comments kept"}},
                            {{"type", "string"}, {"const", "text"}, {"description", "plain UTF-8 text"}}}}};
  properties["level"] = {{"$ref", "#/$defs/LogLevel"}, {"description", "The least severe entry reported."}};
  properties["limit"] = {{"type", "integer"},
                         {"minimum", 1},
                         {"maximum", 10000},
                         {"default", 200},
                         {"description", "At most this many lines or entries are returned."}};
  properties["recursive"] = {{"type", "boolean"}, {"default", false}, {"description", "Descend into folders."}};
  properties["tags"] = {{"type", "array"},
                        {"items", {{"type", "string"}, {"maxLength", 64}}},
                        {"description", "Labels that every result must carry."}};
  properties["options"] = {{"type", "object"},
                           {"properties",
                            {{"timeout_ms", {{"type", "integer"}, {"description", "Gives up after this long."}}},
                             {"follow_links", {{"type", "boolean"}}}}},
                           {"additionalProperties", false}};

  Json schema = Json::object();
  schema["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = {"path", "mode"};
  schema["additionalProperties"] = false;
  schema["$defs"] = {{"LogLevel",
                      {{"type", "string"},
                       {"enum", {"trace", "debug", "info", "warn", "error"}},
                       {"description", "Severity, least to most severe."}}}};

  Json tool = Json::object();
  tool["name"] = fmt::format("tool_{:03}", index);
  tool["title"] = fmt::format("Tool {} of extension {}", index, extension);
  tool["description"] = fmt::format(
      "Reads, writes or lists the {} and reports what it found. Use it when the user asks about files in "
      "the project; prefer it over shell commands, which the user has to approve one by one.",
      noun);
  tool["inputSchema"] = std::move(schema);
  tool["annotations"] = {{"readOnlyHint", index % 2 == 0}, {"openWorldHint", false}};
  return tool;
}

std::string reply_text(int extension) {
  Json tools = Json::array();
  for (int i = 0; i < kToolsPerExtension; ++i) tools.push_back(tool_json(extension, i));
  Json reply = {{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"tools", std::move(tools)}}}};
  return reply.dump();
}

// Serves one decoded page, a copy per call, as a client whose transport
// already decoded the reply would.
class ListedClient : public agents::mcp_client::McpClientTrait {
 public:
  explicit ListedClient(mcp::ListToolsResult page) : page_(std::move(page)) {}

  ServiceResult<mcp::ListToolsResult> list_tools(const std::string&, std::optional<std::string>,
                                                 const base::CancellationToken&) override {
    return page_;
  }
  ServiceResult<mcp::CallToolResult> call_tool(const agents::ToolCallContext&, const std::string&, std::optional<Json>,
                                               const base::CancellationToken&) override {
    return mcp::CallToolResult{};
  }
  std::optional<mcp::PeerInfo> get_info() const override { return std::nullopt; }
  std::optional<std::string> get_instructions(const std::string&, const std::string&) const override {
    return std::nullopt;
  }
  ServiceResult<mcp::ListResourcesResult> list_resources(const std::string&, std::optional<std::string>,
                                                         const base::CancellationToken&) override {
    return mcp::ListResourcesResult{};
  }
  ServiceResult<mcp::ReadResourceResult> read_resource(const std::string&, const std::string&,
                                                       const base::CancellationToken&) override {
    return mcp::ReadResourceResult{};
  }
  ServiceResult<mcp::ListPromptsResult> list_prompts(const std::string&, std::optional<std::string>,
                                                     const base::CancellationToken&) override {
    return mcp::ListPromptsResult{};
  }
  ServiceResult<mcp::GetPromptResult> get_prompt(const std::string&, const std::string&, const Json&,
                                                 const base::CancellationToken&) override {
    return mcp::GetPromptResult{};
  }
  base::Receiver<mcp::ServerNotification> subscribe() override {
    return base::channel<mcp::ServerNotification>(agents::mcp_client::kSubscriberCapacity).receiver;
  }

 private:
  const mcp::ListToolsResult page_;
};

// The reply texts and a manager whose clients serve the same tools, built
// once per process.
struct Fixture {
  std::vector<std::string> replies;
  std::shared_ptr<ExtensionManager> manager = ExtensionManager::create({});

  Fixture() {
    for (int e = 0; e < kExtensions; ++e) {
      replies.push_back(reply_text(e));
      Json reply = Json::parse(replies.back());
      auto page = mcp::from_json(reply["result"], base::Tag<mcp::ListToolsResult>{});
      if (!page) {
        fmt::print(stderr, "decoding tools/list: {}\n", page.error().full_message());
        std::abort();
      }
      manager->add_client(config::ExtensionConfig::Stdio{.name = fmt::format("ext{:02}", e)},
                          std::make_shared<ListedClient>(std::move(*page)));
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void check_size(benchmark::State& state, std::size_t size) {
  if (size != static_cast<std::size_t>(kExtensions * kToolsPerExtension))
    state.SkipWithError(fmt::format("catalog holds {} tools", size).c_str());
}

void BM_CatalogCold(benchmark::State& state) {
  auto& f = fixture();
  const auto extensions = f.manager->lease_for_working_dir("s", std::nullopt).extensions;
  for (auto _ : state) {
    for (const auto& e : extensions) e->tools_generation->fetch_add(1);
    auto lease = f.manager->lease_for_working_dir("s", std::nullopt);
    auto catalog = lease.tool_catalog();
    benchmark::DoNotOptimize(catalog.get());
    check_size(state, catalog->entries().size());
  }
}
BENCHMARK(BM_CatalogCold)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_CatalogWarm(benchmark::State& state) {
  auto& f = fixture();
  (void)f.manager->lease_for_working_dir("s", std::nullopt).tool_catalog();
  for (auto _ : state) {
    auto lease = f.manager->lease_for_working_dir("s", std::nullopt);
    auto catalog = lease.tool_catalog();
    benchmark::DoNotOptimize(catalog.get());
    check_size(state, catalog->entries().size());
  }
}
BENCHMARK(BM_CatalogWarm)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_BareParse(benchmark::State& state) {
  const auto& replies = fixture().replies;
  std::size_t bytes = 0;
  for (const auto& r : replies) bytes += r.size();
  for (auto _ : state) {
    for (const auto& r : replies) {
      auto parsed = nlohmann::ordered_json::parse(r);
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
