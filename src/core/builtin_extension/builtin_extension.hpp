#pragma once

// The process-wide registry of built-in MCP servers: name to the function
// that starts that server inside this process. The command line, which holds
// the servers, registers them at start; the in-process transport looks them
// up by extension key. Any thread may use it at any time.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonrpc/byte_stream.hpp"

namespace nuvex::builtin_extension {

// Given the end the server reads from and the end it writes to, starts the
// server on a task of its own and returns at once.
using SpawnFn = std::function<void(std::unique_ptr<jsonrpc::ByteReader>, std::unique_ptr<jsonrpc::ByteWriter>)>;

using BuiltinExtensionMap = std::map<std::string, SpawnFn, std::less<>>;

// Adds every entry; a name already registered gets the new function. Also
// points the settings layer's list of available extensions at this registry.
void register_builtin_extensions(const BuiltinExtensionMap& extensions);

// The function registered under exactly `name` (byte for byte), or none.
std::optional<SpawnFn> get_builtin_extension(std::string_view name);

// Every registered name once, in no defined order.
std::vector<std::string> get_builtin_extension_names();

}  // namespace nuvex::builtin_extension
