#include "mcp_servers/builtin_extensions.hpp"

#include <cstddef>
#include <iterator>
#include <utility>

#include "mcp_servers/autovisualiser/server.hpp"
#include "mcp_servers/computercontroller/server.hpp"
#include "mcp_servers/memory/memory_server.hpp"
#include "mcp_servers/serving.hpp"
#include "mcp_servers/tutorial/tutorial_server.hpp"

namespace nuvex::mcp_servers {

namespace {

using Reader = std::unique_ptr<jsonrpc::ByteReader>;
using Writer = std::unique_ptr<jsonrpc::ByteWriter>;

struct Row {
  McpCommand command;
  mcp::ServerDefinition (*make)();
  SpawnFn spawn;
};

void spawn_autovisualiser(Reader reader, Writer writer) {
  spawn_and_serve(autovisualiser::make_server(), "autovisualiser", std::move(reader), std::move(writer));
}

void spawn_computercontroller(Reader reader, Writer writer) {
  spawn_and_serve(computercontroller::make_server(), "computercontroller", std::move(reader), std::move(writer));
}

void spawn_memory(Reader reader, Writer writer) {
  spawn_and_serve(memory::make_server(), "memory", std::move(reader), std::move(writer));
}

void spawn_tutorial(Reader reader, Writer writer) {
  spawn_and_serve(tutorial::make_server(), "tutorial", std::move(reader), std::move(writer));
}

// One row per kind, in the kind's order, so a kind indexes its own row.
constexpr Row kRows[] = {
    {McpCommand::AutoVisualiser, autovisualiser::make_server, spawn_autovisualiser},
    {McpCommand::ComputerController, computercontroller::make_server, spawn_computercontroller},
    {McpCommand::Memory, memory::make_server, spawn_memory},
    {McpCommand::Tutorial, tutorial::make_server, spawn_tutorial},
};

constexpr bool rows_follow_kinds() {
  for (std::size_t i = 0; i < std::size(kRows); ++i)
    if (static_cast<std::size_t>(kRows[i].command.kind()) != i) return false;
  return std::size(kRows) == static_cast<std::size_t>(McpCommand::Tutorial) + 1;
}
static_assert(rows_follow_kinds());

}  // namespace

const std::map<std::string, SpawnFn, std::less<>>& builtin_extensions() {
  static const auto table = [] {
    std::map<std::string, SpawnFn, std::less<>> rows;
    for (const Row& row : kRows) rows.emplace(std::string(row.command.name()), row.spawn);
    return rows;
  }();
  return table;
}

mcp::ServerDefinition make_server(McpCommand command) { return kRows[command.kind()].make(); }

}  // namespace nuvex::mcp_servers
