// The reference MCP SDK's client (Client on StdioClientTransport) against the
// fake MCP server in its fast mode, as the peer figure for our own stdio
// client: spawn-to-ready connect, sequential tools/call round trips, and a
// tools/list of many tools. Prints one JSON object; times are microseconds.
//
//   node bench/mcp_sdk_client.mjs --server build/release/tests/fake_mcp_server \
//     [--npm-dir DIR] [--calls 10000] [--tools 1000] [--list-repeats 50] [--connects 20]
//
// The SDK is loaded from the pinned install of scripts/install-deps.sh
// (--npm-dir, else $NUVEX_NPM_DIR, else the script's default folder).

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { parseArgs } from "node:util";

import { mean, micros, percentile, round, sdkLoader } from "./sdk_bench_common.mjs";

const { values: opts } = parseArgs({
  options: {
    server: { type: "string" },
    "npm-dir": { type: "string" },
    calls: { type: "string", default: "10000" },
    tools: { type: "string", default: "1000" },
    "list-repeats": { type: "string", default: "50" },
    connects: { type: "string", default: "20" },
  },
});
if (!opts.server) {
  console.error("usage: node mcp_sdk_client.mjs --server PATH_TO_fake_mcp_server [--npm-dir DIR] ...");
  process.exit(2);
}
const calls = Number(opts.calls);
const toolCount = Number(opts.tools);
const listRepeats = Number(opts["list-repeats"]);
const connects = Number(opts.connects);
const { load, version: sdkVersion } = sdkLoader(opts["npm-dir"]);
const { Client } = await load("client/index.js");
const { StdioClientTransport } = await load("client/stdio.js");

// Connects are timed against a server without the generated tools, so that
// building them does not count as start-up.
const scriptDir = fs.mkdtempSync(path.join(os.tmpdir(), "mcp-sdk-bench-"));
const bareScript = path.join(scriptDir, "bare.json");
const toolsScript = path.join(scriptDir, "tools.json");
fs.writeFileSync(bareScript, JSON.stringify({ fast: true }));
fs.writeFileSync(toolsScript, JSON.stringify({ fast: true, tools: { generate: toolCount } }));


async function connect(script) {
  const start = process.hrtime.bigint();
  const transport = new StdioClientTransport({
    command: path.resolve(opts.server),
    env: { FAKE_MCP_SCRIPT: script },
    stderr: "inherit",
  });
  const client = new Client({ name: "mcp-sdk-bench", version: "1.0.0" }, { capabilities: {} });
  await client.connect(transport);
  return { client, elapsed: micros(start) };
}

try {
  const connectTimes = [];
  for (let i = 0; i < connects; i++) {
    const { client, elapsed } = await connect(bareScript);
    connectTimes.push(elapsed);
    await client.close();
  }

  const { client } = await connect(toolsScript);
  const args = { name: "tool_0000", arguments: { message: "ping" } };
  // Not counted: lets the JIT settle before the measured calls.
  for (let i = 0; i < 200; i++) await client.callTool(args);
  const callTimes = [];
  for (let i = 0; i < calls; i++) {
    const start = process.hrtime.bigint();
    await client.callTool(args);
    callTimes.push(micros(start));
  }

  const listTimes = [];
  for (let i = 0; i < listRepeats; i++) {
    const start = process.hrtime.bigint();
    const { tools } = await client.listTools();
    listTimes.push(micros(start));
    if (tools.length !== toolCount) throw new Error(`tools/list gave ${tools.length} tools`);
  }
  await client.close();

  console.log(
    JSON.stringify({
      client: `@modelcontextprotocol/sdk ${sdkVersion} (node ${process.versions.node})`,
      connects,
      calls,
      tools: toolCount,
      list_repeats: listRepeats,
      connect_mean_us: round(mean(connectTimes)),
      connect_p50_us: round(percentile(connectTimes, 50)),
      call_mean_us: round(mean(callTimes)),
      call_p50_us: round(percentile(callTimes, 50)),
      call_p99_us: round(percentile(callTimes, 99)),
      list_mean_us: round(mean(listTimes)),
      list_p50_us: round(percentile(listTimes, 50)),
    }),
  );
} finally {
  fs.rmSync(scriptDir, { recursive: true, force: true });
}
