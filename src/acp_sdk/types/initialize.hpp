#pragma once

// The "initialize" handshake: versions, capabilities, who is talking and how
// the client may authenticate.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "acp_sdk/types/capabilities.hpp"
#include "base/json.hpp"
#include "base/record.hpp"

namespace nuvex::acp_sdk {

// The version number of the protocol itself (0 to 65535).
enum class ProtocolVersion : std::uint16_t {};

// Name and version of a client or an agent program.
struct Implementation {
  std::string name;
  std::optional<std::string> title;
  std::string version;
  std::optional<Json> meta;  // "_meta"
  bool operator==(const Implementation&) const = default;
};

// The agent handles the sign-in itself; written without "type".
struct AuthMethodAgent {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<Json> meta;
  bool operator==(const AuthMethodAgent&) const = default;
};

// The client runs the agent's binary with these arguments in a terminal.
struct AuthMethodTerminal {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> args;           // omitted when empty
  std::map<std::string, std::string> env;  // omitted when empty
  std::optional<Json> meta;
  bool operator==(const AuthMethodTerminal&) const = default;
};

// "type": "terminal" is the terminal kind; no "type" is the agent kind.
using AuthMethod = std::variant<AuthMethodAgent, AuthMethodTerminal>;

struct InitializeRequest {
  ProtocolVersion protocol_version{};         // "protocolVersion"
  ClientCapabilities client_capabilities;     // "clientCapabilities"
  std::optional<Implementation> client_info;  // "clientInfo"
  std::optional<Json> meta;
  bool operator==(const InitializeRequest&) const = default;
};

struct InitializeResponse {
  ProtocolVersion protocol_version{};
  AgentCapabilities agent_capabilities;      // "agentCapabilities"
  std::vector<AuthMethod> auth_methods;      // "authMethods"
  std::optional<Implementation> agent_info;  // "agentInfo"
  std::optional<Json> meta;
  bool operator==(const InitializeResponse&) const = default;
};

Json to_json(ProtocolVersion v);
Result<ProtocolVersion> from_json(Json& v, Tag<ProtocolVersion>);
Json to_json(const Implementation& v);
Result<Implementation> from_json(Json& v, Tag<Implementation>);
Json to_json(const AuthMethod& v);
Result<AuthMethod> from_json(Json& v, Tag<AuthMethod>);
Json to_json(const InitializeRequest& v);
Result<InitializeRequest> from_json(Json& v, Tag<InitializeRequest>);
Json to_json(const InitializeResponse& v);
Result<InitializeResponse> from_json(Json& v, Tag<InitializeResponse>);

}  // namespace nuvex::acp_sdk
