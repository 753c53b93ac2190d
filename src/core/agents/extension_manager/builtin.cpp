#include "core/agents/extension_manager/builtin.hpp"

#include "base/log.hpp"
#include "core/builtin_extension/builtin_extension.hpp"
#include "jsonrpc/byte_stream.hpp"
#include "jsonrpc/transport.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::agents::extension_manager::builtin {

using extension::ExtensionError;

extension::ExtensionResult<std::shared_ptr<mcp_client::McpClientTrait>> connect(
    mcp_client::ConnectContext context, const std::string& name, const std::optional<stdio::Container>& container,
    const base::CancellationToken& token) {
  const std::string key = config::extensions::name_to_key(name);
  auto spawn_server = builtin_extension::get_builtin_extension(key);
  if (!spawn_server) return std::unexpected(ExtensionError::config("Unknown extension: " + name));

  if (container) {
    context.container_id = container->id;
    base::log::info(
        "Starting builtin extension inside Docker container",
        {{"target", "nuvex::agents::extension_manager::builtin"}, {"container", container->id}, {"builtin", name}});
    auto client = stdio::spawn(stdio::docker_exec(*container, {}, "nuvex", {"mcp", key}), context, token);
    if (!client) return std::unexpected(std::move(client.error()));
    return std::shared_ptr<mcp_client::McpClientTrait>(std::move(*client));
  }

  // The server reads what the client writes on one pipe and answers on the
  // other; dropping the client's ends ends the server.
  auto to_server = jsonrpc::memory_pipe(kPipeCapacity);
  auto to_client = jsonrpc::memory_pipe(kPipeCapacity);
  (*spawn_server)(std::move(to_server.reader), std::move(to_client.writer));
  auto client = mcp_client::McpClient::connect(
      jsonrpc::line_transport(std::move(to_client.reader), std::move(to_server.writer)), context, token);
  if (!client) return std::unexpected(ExtensionError::initialize(std::move(client.error())));
  return std::shared_ptr<mcp_client::McpClientTrait>(std::move(*client));
}

}  // namespace nuvex::agents::extension_manager::builtin
