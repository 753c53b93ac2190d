// Many ACP clients at once, for bench/serve_ws_compare.sh: each runs
// `initialize`, a number of `session/new` calls and one `session/list` with
// the protocol library's `ClientSideConnection`, all started together. Over
// WebSocket (the library's `createWebSocketStream` on `ws`) every client is a
// connection of its own to a running server; with `--stdio` the clients share
// the pipes of one agent started as a child process. Prints one JSON object:
// sessions opened per second over the whole run, the failures (with the
// first few messages), and the server's resident memory (VmRSS, KiB) before
// the first connection, once every session is open, and, over WebSocket,
// after every connection has closed (with its thread counts at both).
//
//   node bench/acp_ws_load.mjs --url ws://127.0.0.1:PORT/acp --pid PID [--header "Name: value"]
//   node bench/acp_ws_load.mjs --stdio -- COMMAND [ARGS...]
//   options: [--npm-dir DIR] [--connections 200] [--sessions 5] [--cwd DIR]
//            [--close-wait 12] (seconds between the last close and the last reading)

import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Readable, Writable } from "node:stream";
import { setTimeout as sleep } from "node:timers/promises";
import { pathToFileURL } from "node:url";
import { parseArgs } from "node:util";

import { round } from "./sdk_bench_common.mjs";

const { values: opts, positionals: command } = parseArgs({
  options: {
    "npm-dir": { type: "string" },
    url: { type: "string" },
    pid: { type: "string" },
    header: { type: "string", multiple: true, default: [] },
    stdio: { type: "boolean", default: false },
    connections: { type: "string", default: "200" },
    sessions: { type: "string", default: "5" },
    cwd: { type: "string", default: os.tmpdir() },
    "close-wait": { type: "string", default: "12" },
  },
  allowPositionals: true,
});
if (opts.stdio ? command.length === 0 : !opts.url || !opts.pid) {
  console.error(
    "usage: node acp_ws_load.mjs --url URL --pid PID [--header 'Name: value'] | --stdio -- COMMAND [ARGS...]",
  );
  process.exit(2);
}
const clients = Number(opts.connections);
const perClient = Number(opts.sessions);
const npmDir =
  opts["npm-dir"] ??
  process.env.NUVEX_NPM_DIR ??
  path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), ".cache"), "nuvex-npm");
const modules = path.join(npmDir, "node_modules");
const load = (file) => import(pathToFileURL(path.join(modules, file)).href);
const acp = await load("@agentclientprotocol/sdk/dist/acp.js");
const { createWebSocketStream } = await load("@agentclientprotocol/sdk/dist/ws-stream.js");
const wsModule = await load("ws/index.js");
const WebSocket = wsModule.default ?? wsModule.WebSocket;
const sdkVersion = JSON.parse(
  fs.readFileSync(path.join(modules, "@agentclientprotocol", "sdk", "package.json"), "utf8"),
).version;

const headers = {};
for (const line of opts.header) {
  const colon = line.indexOf(":");
  headers[line.slice(0, colon).trim()] = line.slice(colon + 1).trim();
}

const statusField = (pid, name) => {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(status)[1]);
};
const rssKiB = (pid) => statusField(pid, "VmRSS");

// A freed heap is not always handed back at once: waits until two readings
// a quarter second apart agree, or two seconds.
async function settledRss(pid) {
  let last = rssKiB(pid);
  for (let i = 0; i < 8; i++) {
    await sleep(250);
    const now = rssKiB(pid);
    if (now === last) break;
    last = now;
  }
  return last;
}

const client = {
  async sessionUpdate() {},
  async requestPermission() {
    return { outcome: { outcome: "cancelled" } };
  },
};

let opened = 0;
const failures = [];
async function runClient(connection, initialize) {
  try {
    if (initialize) await connection.initialize({ protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: {} });
    for (let i = 0; i < perClient; i++) {
      const session = await connection.newSession({ cwd: opts.cwd, mcpServers: [] });
      if (typeof session.sessionId !== "string") throw new Error("session/new answered no sessionId");
      opened++;
    }
    const list = await connection.listSessions({});
    if (!Array.isArray(list.sessions)) throw new Error("session/list answered no sessions");
  } catch (error) {
    failures.push(error?.message ?? JSON.stringify(error));
  }
}

const result = { client: `@agentclientprotocol/sdk ${sdkVersion} (node ${process.versions.node})` };
let elapsed;
if (opts.stdio) {
  const child = spawn(command[0], command.slice(1), { stdio: ["pipe", "pipe", "inherit"] });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
  const connection = new acp.ClientSideConnection(() => client, stream);
  await connection.initialize({ protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: {} });
  result.rss_before_kib = await settledRss(child.pid);
  const begin = process.hrtime.bigint();
  await Promise.all(Array.from({ length: clients }, () => runClient(connection, false)));
  elapsed = Number(process.hrtime.bigint() - begin) / 1e9;
  result.rss_sessions_kib = await settledRss(child.pid);
  child.stdin.end();
  const exit = await exited;
  if (exit.code !== 0) failures.push(`${command[0]} ended with ${JSON.stringify(exit)}`);
} else {
  const pid = Number(opts.pid);
  const sockets = [];
  // Keeps each socket the library opens, to close it at the end.
  class TrackedWebSocket extends WebSocket {
    constructor(...args) {
      super(...args);
      sockets.push(this);
    }
  }
  result.rss_before_kib = rssKiB(pid);
  const begin = process.hrtime.bigint();
  const connections = [];
  await Promise.all(
    Array.from({ length: clients }, () => {
      const stream = createWebSocketStream(opts.url, { WebSocket: TrackedWebSocket, headers });
      const connection = new acp.ClientSideConnection(() => client, stream);
      connections.push(connection);
      return runClient(connection, true);
    }),
  );
  elapsed = Number(process.hrtime.bigint() - begin) / 1e9;
  result.rss_sessions_kib = await settledRss(pid);
  result.threads_sessions = statusField(pid, "Threads");
  for (const socket of sockets) socket.close();
  await Promise.all(connections.map((connection) => connection.closed));
  // nuvex's task pool lets threads beyond one per core go after 10 s idle.
  await sleep(Number(opts["close-wait"]) * 1000);
  result.rss_closed_kib = await settledRss(pid);
  result.threads_closed = statusField(pid, "Threads");
}

result.connections = clients;
result.sessions_opened = opened;
result.seconds = round(elapsed);
result.sessions_per_second = round(opened / elapsed);
result.kib_per_session = opened ? round((result.rss_sessions_kib - result.rss_before_kib) / opened) : null;
result.failures = failures.length;
result.failure_messages = [...new Set(failures)].slice(0, 5);
console.log(JSON.stringify(result));
process.exit(0);
