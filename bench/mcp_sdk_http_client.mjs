// The reference MCP SDK's client (Client on StreamableHTTPClientTransport)
// against the fake MCP server's HTTP mode on loopback (fast, echoing), as the
// peer figure for our own streamable-HTTP client: sequential tools/call round
// trips with JSON and with event-stream replies, and throughput with many
// calls in flight. Prints one JSON object with the keys of
// bench/mcp_http_bench (the authorized runs aside); times are microseconds,
// throughput calls a second.
//
//   node bench/mcp_sdk_http_client.mjs --server build/release/tests/fake_mcp_server \
//     [--npm-dir DIR] [--calls 10000] [--in-flight 64] [--seconds 3]
//
// The SDK is loaded from the pinned install of scripts/install-deps.sh
// (--npm-dir, else $NUVEX_NPM_DIR, else the script's default folder).

import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { parseArgs } from "node:util";

import { mean, micros, percentile, round, sdkLoader } from "./sdk_bench_common.mjs";

const { values: opts } = parseArgs({
  options: {
    server: { type: "string" },
    "npm-dir": { type: "string" },
    calls: { type: "string", default: "10000" },
    "in-flight": { type: "string", default: "64" },
    seconds: { type: "string", default: "3" },
  },
});
if (!opts.server) {
  console.error("usage: node mcp_sdk_http_client.mjs --server PATH_TO_fake_mcp_server [--npm-dir DIR] ...");
  process.exit(2);
}
const calls = Number(opts.calls);
const inFlight = Number(opts["in-flight"]);
const seconds = Math.max(3, Number(opts.seconds));
const { load, version: sdkVersion } = sdkLoader(opts["npm-dir"]);
const { Client } = await load("client/index.js");
const { StreamableHTTPClientTransport } = await load("client/streamableHttp.js");

const scriptDir = fs.mkdtempSync(path.join(os.tmpdir(), "mcp-sdk-http-bench-"));


// The fake on a free loopback port; it serves until its standard input
// closes and names its URL on the first line it writes.
async function startServer(reply) {
  const script = path.join(scriptDir, `${reply}.json`);
  fs.writeFileSync(script, JSON.stringify({ fast: true, http: { reply } }));
  const child = spawn(path.resolve(opts.server), [], {
    env: { ...process.env, FAKE_MCP_SCRIPT: script, FAKE_MCP_HTTP: "0" },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = readline.createInterface({ input: child.stdout });
  const [first] = await Promise.race([
    new Promise((resolve) => lines.once("line", (line) => resolve([line]))),
    new Promise((_, reject) => child.once("exit", (code) => reject(new Error(`fake exited with ${code}`)))),
  ]);
  lines.close();
  return { url: JSON.parse(first).url, stop: () => child.stdin.end() };
}

async function connect(url) {
  const client = new Client({ name: "mcp-sdk-http-bench", version: "1.0.0" }, { capabilities: {} });
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  return client;
}

const args = { name: "echo", arguments: { message: "ping" } };

async function sequential(client) {
  // Not counted: lets the JIT settle before the measured calls.
  for (let i = 0; i < 200; i++) await client.callTool(args);
  const times = [];
  for (let i = 0; i < calls; i++) {
    const start = process.hrtime.bigint();
    await client.callTool(args);
    times.push(micros(start));
  }
  return times;
}

async function throughput(client) {
  let done = 0;
  const start = process.hrtime.bigint();
  const end = start + BigInt(Math.round(seconds * 1e9));
  const caller = async () => {
    while (process.hrtime.bigint() < end) {
      await client.callTool(args);
      done++;
    }
  };
  await Promise.all(Array.from({ length: inFlight }, caller));
  return done / (Number(process.hrtime.bigint() - start) / 1e9);
}

const servers = [];
try {
  const jsonServer = await startServer("json");
  servers.push(jsonServer);
  const sseServer = await startServer("sse");
  servers.push(sseServer);

  const jsonClient = await connect(jsonServer.url);
  const jsonTimes = await sequential(jsonClient);
  const sseClient = await connect(sseServer.url);
  const sseTimes = await sequential(sseClient);
  await sseClient.close();
  const rate = await throughput(jsonClient);
  await jsonClient.close();

  console.log(
    JSON.stringify({
      client: `@modelcontextprotocol/sdk ${sdkVersion} (node ${process.versions.node})`,
      calls,
      in_flight: inFlight,
      seconds,
      json_mean_us: round(mean(jsonTimes)),
      json_p50_us: round(percentile(jsonTimes, 50)),
      json_p99_us: round(percentile(jsonTimes, 99)),
      sse_mean_us: round(mean(sseTimes)),
      sse_p50_us: round(percentile(sseTimes, 50)),
      sse_p99_us: round(percentile(sseTimes, 99)),
      in_flight_per_s: Math.round(rate),
    }),
  );
} finally {
  for (const server of servers) server.stop();
  fs.rmSync(scriptDir, { recursive: true, force: true });
}
