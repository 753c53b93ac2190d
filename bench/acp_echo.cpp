// The floor for `nuvex acp` in bench/acp_compare.sh: a bare JSON-lines peer on
// standard input and output that parses each request and answers
// "initialize" and "authenticate" with canned results the size of nuvex's
// own (any other request: method not found; notifications: nothing). It
// exits 0 at the end of its input.
//
//   acp_echo < requests > replies

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using Json = nlohmann::json;

const Json kInitializeResult = Json::parse(R"({
  "protocolVersion": 1,
  "agentCapabilities": {
    "loadSession": true,
    "promptCapabilities": {"image": true, "audio": false, "embeddedContext": true},
    "mcpCapabilities": {"http": true, "sse": false, "acp": false},
    "sessionCapabilities": {"list": {}, "delete": {}, "close": {}},
    "auth": {},
    "_meta": {"nuvex": {"recipeParameterScopes": {}}}
  },
  "authMethods": [{"id": "echo-provider", "name": "Configure Provider",
                   "description": "Nothing to configure: this peer only echoes canned answers"}],
  "agentInfo": {"name": "acp-echo", "version": "1.0.0"}
})");

void reply(Json message) {
  const std::string line = message.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  for (std::string line; std::getline(std::cin, line);) {
    const Json request = Json::parse(line, nullptr, false);
    if (!request.is_object() || !request.contains("id") || !request.contains("method")) continue;
    Json answer = {{"jsonrpc", "2.0"}, {"id", request["id"]}};
    const std::string method = request["method"].is_string() ? request["method"].get<std::string>() : "";
    if (method == "initialize") {
      answer["result"] = kInitializeResult;
    } else if (method == "authenticate") {
      answer["result"] = Json::object();
    } else {
      answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    reply(std::move(answer));
  }
  return 0;
}
