#pragma once

// The MCP servers a client asks the agent to connect to for a session.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/record.hpp"

namespace nuvex::acp_sdk {

using base::Json;
using base::Result;
using base::Tag;

struct EnvVariable {
  std::string name;
  std::string value;
  std::optional<Json> meta;  // "_meta"
  bool operator==(const EnvVariable&) const = default;
};

struct HttpHeader {
  std::string name;
  std::string value;
  std::optional<Json> meta;
  bool operator==(const HttpHeader&) const = default;
};

// Written without "type": every agent supports it.
struct McpServerStdio {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<EnvVariable> env;
  std::optional<Json> meta;
  bool operator==(const McpServerStdio&) const = default;
};

struct McpServerHttp {
  std::string name;
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<Json> meta;
  bool operator==(const McpServerHttp&) const = default;
};

struct McpServerSse {
  std::string name;
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<Json> meta;
  bool operator==(const McpServerSse&) const = default;
};

// Served by the client over the ACP connection itself.
struct McpServerAcp {
  std::string name;
  std::string server_id;  // "serverId"
  std::optional<Json> meta;
  bool operator==(const McpServerAcp&) const = default;
};

// "type": "http", "sse", "acp"; no "type" is stdio.
using McpServer = std::variant<McpServerStdio, McpServerHttp, McpServerSse, McpServerAcp>;

Json to_json(const EnvVariable& v);
Result<EnvVariable> from_json(Json& v, Tag<EnvVariable>);
Json to_json(const HttpHeader& v);
Result<HttpHeader> from_json(Json& v, Tag<HttpHeader>);
Json to_json(const McpServer& v);
Result<McpServer> from_json(Json& v, Tag<McpServer>);

}  // namespace nuvex::acp_sdk
