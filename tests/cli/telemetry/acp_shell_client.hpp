#pragma once

// An ACP client in sh for tests that run the built program as an editor
// would: `nuvex acp` reads a fifo, each request waits for its reply before
// the next, and the prompt names the session the second reply made. After
// the prompt's reply `hold` runs while the agent's input is still open; then
// the input closes, the agent exits, and the script prints the frames on its
// standard output and the agent's standard error on its own. Run it with
// `LoopbackModel::shell`.

#include <string>
#include <string_view>

namespace nuvex::cli::testing {

inline std::string acp_one_prompt_script(std::string_view hold = "") {
  return std::string(R"sh(set -e
cd "$NUVEX_PATH_ROOT"
mkfifo acp.in
"$NUVEX" acp <acp.in >acp.out 2>acp.err &
agent=$!
exec 3>acp.in
send() { printf '%s\n' "$1" >&3; }
reply() { grep '"result"' acp.out | grep -E "\"id\": ?$1[,}]" || true; }
wait_for() {
  tries=0
  until [ -n "$(reply "$1")" ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 600 ] || { echo "no reply to request $1" >&2; cat acp.err >&2; exit 9; }
    sleep 0.1
  done
}
send '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}}'
wait_for 1
send '{"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"'"$PWD"'","mcpServers":[]}}'
wait_for 2
session=$(reply 2 | sed 's/.*"sessionId": *"\([^"]*\)".*/\1/')
send '{"jsonrpc":"2.0","id":3,"method":"session/prompt","params":{"sessionId":"'"$session"'","prompt":[{"type":"text","text":"hi"}]}}'
wait_for 3
)sh") + std::string(hold) +
         R"sh(
exec 3>&-
wait "$agent"
cat acp.out
cat acp.err >&2
)sh";
}

}  // namespace nuvex::cli::testing
