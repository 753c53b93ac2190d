#pragma once

// The terminal methods: the agent runs a command in a terminal the client
// owns, reads its output, waits for it, kills it and lets it go.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "acp_sdk/types/empty.hpp"
#include "acp_sdk/types/mcp_server.hpp"
#include "base/json.hpp"
#include "base/record.hpp"

namespace nuvex::acp_sdk {

struct CreateTerminalRequest {
  std::string session_id;  // "sessionId"
  std::string command;
  std::vector<std::string> args;  // omitted when empty
  std::vector<EnvVariable> env;   // omitted when empty
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> output_byte_limit;  // "outputByteLimit"
  std::optional<Json> meta;                        // "_meta"
  bool operator==(const CreateTerminalRequest&) const = default;
};

struct CreateTerminalResponse {
  std::string terminal_id;  // "terminalId"
  std::optional<Json> meta;
  bool operator==(const CreateTerminalResponse&) const = default;
};

// "terminal/output", "terminal/release", "terminal/wait_for_exit" and
// "terminal/kill" all name one terminal of one session.
struct TerminalOutputRequest {
  std::string session_id;
  std::string terminal_id;
  std::optional<Json> meta;
  bool operator==(const TerminalOutputRequest&) const = default;
};
struct ReleaseTerminalRequest {
  std::string session_id;
  std::string terminal_id;
  std::optional<Json> meta;
  bool operator==(const ReleaseTerminalRequest&) const = default;
};
struct WaitForTerminalExitRequest {
  std::string session_id;
  std::string terminal_id;
  std::optional<Json> meta;
  bool operator==(const WaitForTerminalExitRequest&) const = default;
};
struct KillTerminalRequest {
  std::string session_id;
  std::string terminal_id;
  std::optional<Json> meta;
  bool operator==(const KillTerminalRequest&) const = default;
};

// How the command ended: an exit code, or the signal that ended it.
struct TerminalExitStatus {
  std::optional<std::uint32_t> exit_code;  // "exitCode"
  std::optional<std::string> signal;
  std::optional<Json> meta;
  bool operator==(const TerminalExitStatus&) const = default;
};

struct TerminalOutputResponse {
  std::string output;
  bool truncated = false;
  std::optional<TerminalExitStatus> exit_status;  // "exitStatus"; absent while running
  std::optional<Json> meta;
  bool operator==(const TerminalOutputResponse&) const = default;
};

using WaitForTerminalExitResponse = TerminalExitStatus;
using ReleaseTerminalResponse = Empty;
using KillTerminalResponse = Empty;

Json to_json(const CreateTerminalRequest& v);
Result<CreateTerminalRequest> from_json(Json& v, Tag<CreateTerminalRequest>);
Json to_json(const CreateTerminalResponse& v);
Result<CreateTerminalResponse> from_json(Json& v, Tag<CreateTerminalResponse>);
Json to_json(const TerminalOutputRequest& v);
Result<TerminalOutputRequest> from_json(Json& v, Tag<TerminalOutputRequest>);
Json to_json(const ReleaseTerminalRequest& v);
Result<ReleaseTerminalRequest> from_json(Json& v, Tag<ReleaseTerminalRequest>);
Json to_json(const WaitForTerminalExitRequest& v);
Result<WaitForTerminalExitRequest> from_json(Json& v, Tag<WaitForTerminalExitRequest>);
Json to_json(const KillTerminalRequest& v);
Result<KillTerminalRequest> from_json(Json& v, Tag<KillTerminalRequest>);
Json to_json(const TerminalExitStatus& v);
Result<TerminalExitStatus> from_json(Json& v, Tag<TerminalExitStatus>);
Json to_json(const TerminalOutputResponse& v);
Result<TerminalOutputResponse> from_json(Json& v, Tag<TerminalOutputResponse>);

}  // namespace nuvex::acp_sdk
