// `_nuvex/unstable/tools/list` of one session of `nuvex acp` whose one
// extension is the fake MCP server in its fast mode with N generated tools,
// through the protocol library's own client (ClientSideConnection on
// ndJsonStream). For bench/acp_tools_list_bench.sh, which sets nuvex's
// environment. Prints one JSON object; times are microseconds.
//
//   node bench/acp_tools_list_bench.mjs --server PATH_TO_fake_mcp_server [--npm-dir DIR]
//     [--tools 1000] [--list-repeats 50] [--cwd DIR] -- COMMAND [ARGS...]

import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Readable, Writable } from "node:stream";
import { parseArgs } from "node:util";

import { acpSdk, mean, micros, percentile, round } from "./sdk_bench_common.mjs";

const { values: opts, positionals: command } = parseArgs({
  options: {
    server: { type: "string" },
    "npm-dir": { type: "string" },
    tools: { type: "string", default: "1000" },
    "list-repeats": { type: "string", default: "50" },
    cwd: { type: "string", default: process.cwd() },
  },
  allowPositionals: true,
});
if (!opts.server || command.length === 0) {
  console.error("usage: node acp_tools_list_bench.mjs --server FAKE [--tools N] [--list-repeats N] -- COMMAND [ARGS...]");
  process.exit(2);
}
const toolCount = Number(opts.tools);
const listRepeats = Number(opts["list-repeats"]);
const { acp, version: sdkVersion } = await acpSdk(opts["npm-dir"]);

const scriptDir = fs.mkdtempSync(path.join(os.tmpdir(), "acp-tools-list-bench-"));
const script = path.join(scriptDir, "tools.json");
fs.writeFileSync(script, JSON.stringify({ fast: true, tools: { generate: toolCount } }));

const child = spawn(command[0], command.slice(1), { stdio: ["pipe", "pipe", "inherit"] });
const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
try {
  const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
  const client = { async sessionUpdate() {}, async requestPermission() { return { outcome: { outcome: "cancelled" } }; } };
  const connection = new acp.ClientSideConnection(() => client, stream);
  await connection.initialize({ protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: {} });
  const { sessionId } = await connection.newSession({
    cwd: opts.cwd,
    mcpServers: [{ name: "bench", command: path.resolve(opts.server), args: [], env: [{ name: "FAKE_MCP_SCRIPT", value: script }] }],
  });

  const list = async () => {
    const { tools } = await connection.request("_nuvex/unstable/tools/list", { sessionId, extensionName: "bench" });
    if (tools.length !== toolCount) throw new Error(`tools/list gave ${tools.length} tools`);
  };
  // Not counted: the first listing connects the lease's catalog.
  const firstStart = process.hrtime.bigint();
  await list();
  const first = micros(firstStart);
  for (let i = 0; i < 5; i++) await list();
  const times = [];
  for (let i = 0; i < listRepeats; i++) {
    const start = process.hrtime.bigint();
    await list();
    times.push(micros(start));
  }
  child.stdin.end();
  const exit = await exited;
  if (exit.code !== 0) throw new Error(`${command[0]} ended with ${JSON.stringify(exit)}`);
  console.log(
    JSON.stringify({
      client: `@agentclientprotocol/sdk ${sdkVersion} (node ${process.versions.node})`,
      tools: toolCount,
      list_repeats: listRepeats,
      first_list_us: round(first),
      list_mean_us: round(mean(times)),
      list_p50_us: round(percentile(times, 50)),
    }),
  );
} finally {
  if (child.exitCode === null) child.kill();
  fs.rmSync(scriptDir, { recursive: true, force: true });
}
