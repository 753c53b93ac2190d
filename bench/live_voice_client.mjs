// A transcript delta from the realtime API's frame to the desktop host's
// session/update, through `nuvex acp` started as a child process, beside a
// bare WebSocket client reading the same frames from the same server. One
// node process plays the API (negotiation and sideband), the host (the
// pinned ACP client library) and the bare client, so both figures are read
// on one clock. Each sample sends one frame and ends when its text arrives.
// Prints median and p99 of 1,000 each in microseconds and their ratio (aim:
// <= 1.5x or within 1 ms).
//
//   node bench/live_voice_client.mjs [--npm-dir DIR] -- NUVEX_BINARY

import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { Readable, Writable } from "node:stream";
import { pathToFileURL } from "node:url";
import { parseArgs } from "node:util";

import { acpSdk, micros, percentile, round } from "./sdk_bench_common.mjs";

const { values: opts, positionals: command } = parseArgs({
  options: { "npm-dir": { type: "string" } },
  allowPositionals: true,
});
const npmDir = opts["npm-dir"] ?? process.env.NUVEX_NPM_DIR ?? path.join(os.homedir(), ".cache", "nuvex-npm");
const { WebSocketServer, WebSocket } = await import(
  pathToFileURL(path.join(npmDir, "node_modules", "ws", "wrapper.mjs")).href
);
const { acp } = await acpSdk(npmDir);
const kSamples = 1000;
const kKey = "sk-bench";

// ---- the API ----
const sockets = [];
const server = http.createServer((req, res) => {
  req.resume();
  req.on("end", () => {
    res.writeHead(201, { "content-type": "application/json" });
    res.end(JSON.stringify({ session: { id: "sess_bench" }, transport: { type: "webrtc", sdp: "v=0 answer" } }));
  });
});
const wss = new WebSocketServer({ noServer: true });
server.on("upgrade", (req, socket, head) =>
  wss.handleUpgrade(req, socket, head, (ws) => {
    sockets.push(ws);
    ws.on("message", (data) => {
      const event = JSON.parse(data.toString("utf8"));
      if (event.type === "session.close")
        ws.send(
          JSON.stringify({
            type: "session.closed",
            event_id: "srv_close",
            client_event_id: event.event_id,
            reason: "client_requested",
            session: { id: "sess_bench" },
            usage: {},
          }),
        );
    });
  }),
);
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const host = `http://127.0.0.1:${server.address().port}`;
const frame = (i) =>
  JSON.stringify({ type: "session.input_transcript.delta", event_id: `ev_${i}`, delta: `d${i} `, start_ms: i, end_ms: i });

// Sends frame i on `ws` and resolves when `arrived` reports its text.
async function sample(ws, i, waitFor) {
  const start = process.hrtime.bigint();
  const arrived = waitFor(`d${i} `);
  ws.send(frame(i));
  await arrived;
  return micros(start);
}

// ---- through nuvex acp ----
async function throughNuvex() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "live-voice-bench-"));
  const child = spawn(command[0], ["acp"], {
    stdio: ["pipe", "pipe", "ignore"],
    env: {
      ...process.env,
      NUVEX_PATH_ROOT: root,
      HOME: root,
      NUVEX_DISABLE_KEYRING: "1",
      NUVEX_PROVIDER: "openai",
      NUVEX_MODEL: "gpt-4o",
      OPENAI_HOST: "http://127.0.0.1:9",
      OPENAI_API_KEY: kKey,
      OPENAI_LIVE_HOST: host,
      NUVEX_LIVE_VOICE_ENABLED: "true",
      NUVEX_MODE: "auto",
      NUVEX_DISABLE_SESSION_NAMING: "true",
    },
  });
  let waiting = null;
  const client = {
    async sessionUpdate({ update }) {
      if (update.sessionUpdate === "user_message_chunk" && waiting && update.content?.text === waiting.text) {
        waiting.resolve();
        waiting = null;
      }
    },
    async requestPermission() {
      return { outcome: { outcome: "cancelled" } };
    },
    async extNotification() {},
  };
  const connection = new acp.ClientSideConnection(
    () => client,
    acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout)),
  );
  await connection.initialize({ protocolVersion: 1, clientCapabilities: {} });
  const { sessionId } = await connection.newSession({ cwd: root, mcpServers: [] });
  const meta = { nuvex: { unrolledAgentLoop: true } };
  const started = await connection.extMethod("_nuvex/unstable/session/live-voice/start", {
    sessionId,
    offerSdp: "v=0 offer",
    _meta: meta,
  });
  while (sockets.length === 0) await new Promise((resolve) => setTimeout(resolve, 5));
  const sideband = sockets.shift();
  const waitFor = (text) => new Promise((resolve) => (waiting = { text, resolve }));
  const samples = [];
  for (let i = 0; i < kSamples; ++i) samples.push(await sample(sideband, i, waitFor));
  await connection.extMethod("_nuvex/unstable/session/live-voice/stop", {
    sessionId,
    interactionId: started.interactionId,
  });
  child.stdin.end();
  await new Promise((resolve) => child.on("exit", resolve));
  fs.rmSync(root, { recursive: true, force: true });
  return samples;
}

// ---- a bare client ----
async function throughBareClient() {
  const ws = new WebSocket(`${host.replace("http", "ws")}/v1/live/sessions/sess_bench/attach`, {
    headers: { authorization: `Bearer ${kKey}` },
  });
  let waiting = null;
  ws.on("message", (data) => {
    const event = JSON.parse(data.toString("utf8"));
    if (waiting && event.delta === waiting.text) {
      waiting.resolve();
      waiting = null;
    }
  });
  await new Promise((resolve) => ws.on("open", resolve));
  while (sockets.length === 0) await new Promise((resolve) => setTimeout(resolve, 5));
  const peer = sockets.shift();
  // The server's end echoes what the bare client gets sent back to it.
  const relay = { send: (text) => peer.send(text) };
  const waitFor = (text) => new Promise((resolve) => (waiting = { text, resolve }));
  const samples = [];
  for (let i = 0; i < kSamples; ++i) samples.push(await sample(relay, i, waitFor));
  ws.close();
  return samples;
}

const bare = (await throughBareClient(), await throughBareClient());
const live = await throughNuvex();
const p50 = (xs) => round(percentile(xs, 50));
const p99 = (xs) => round(percentile(xs, 99));
console.log(`${"transcript delta to the host".padEnd(30)} ${"p50 us".padStart(10)} ${"p99 us".padStart(10)}`);
console.log(`${"nuvex acp (session/update)".padEnd(30)} ${String(p50(live)).padStart(10)} ${String(p99(live)).padStart(10)}`);
console.log(`${"bare WebSocket client".padEnd(30)} ${String(p50(bare)).padStart(10)} ${String(p99(bare)).padStart(10)}`);
console.log(
  `median ratio ${(percentile(live, 50) / percentile(bare, 50)).toFixed(2)}x, difference ${round(percentile(live, 50) - percentile(bare, 50))} us (aim: <= 1.5x or within 1000 us)`,
);
server.close();
process.exit(0);
