// One recording sent to `_nuvex/unstable/dictation/transcribe` of an agent
// started as a child process, for bench/dictation_compare.sh. It is sent
// twice, each time by a fresh agent:
// - "raw": the request line is built before the clock starts and written
//   to the agent's input as it stands, as curl streams a file it did not
//   have to encode; the round trip is the agent's work and the transfer;
// - "sdk": through the protocol library's own client, from the base64 text
//   being handed to the client to the answer, so the client's encoding of
//   the 53 MB message counts as well.
// Prints one JSON object: both round trips in microseconds, the answers,
// and the raw agent's peak resident set (VmHWM) before and after the
// request, in KiB.
//
//   node bench/dictation_client.mjs [--npm-dir DIR] --audio FILE [--mime audio/wav] -- COMMAND [ARGS...]

import { spawn } from "node:child_process";
import fs from "node:fs";
import { Readable, Writable } from "node:stream";
import { parseArgs } from "node:util";

import { acpSdk, micros } from "./sdk_bench_common.mjs";

const { values: opts, positionals: command } = parseArgs({
  options: {
    "npm-dir": { type: "string" },
    audio: { type: "string" },
    mime: { type: "string", default: "audio/wav" },
  },
  allowPositionals: true,
});
if (command.length === 0 || !opts.audio) {
  console.error("usage: node dictation_client.mjs [--npm-dir DIR] --audio FILE [--mime TYPE] -- COMMAND [ARGS...]");
  process.exit(2);
}
const { acp } = await acpSdk(opts["npm-dir"]);

function peakKib(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/VmHWM:\s+(\d+) kB/.exec(status)[1]);
}

const audio = fs.readFileSync(opts.audio).toString("base64");
const params = { audio, mimeType: opts.mime, provider: "openai" };

function start() {
  const child = spawn(command[0], command.slice(1), { stdio: ["pipe", "pipe", "inherit"] });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return { child, exited };
}

// Newline-delimited JSON-RPC by hand: answers are matched by id and
// notifications are skipped.
async function raw() {
  const { child, exited } = start();
  const waiting = new Map();
  let pending = "";
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (chunk) => {
    pending += chunk;
    for (let nl = pending.indexOf("\n"); nl >= 0; nl = pending.indexOf("\n")) {
      const line = pending.slice(0, nl);
      pending = pending.slice(nl + 1);
      if (!line.trim()) continue;
      const message = JSON.parse(line);
      if (message.id !== undefined && waiting.has(message.id)) {
        waiting.get(message.id)(message);
        waiting.delete(message.id);
      }
    }
  });
  const answered = (id) => new Promise((resolve) => waiting.set(id, resolve));
  const send = (buffer) => new Promise((resolve, reject) => child.stdin.write(buffer, (e) => (e ? reject(e) : resolve())));
  const line = (id, method, body) => Buffer.from(JSON.stringify({ jsonrpc: "2.0", id, method, params: body }) + "\n");

  const init = answered(0);
  await send(line(0, "initialize", { protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: {} }));
  const initAnswer = await init;
  if (initAnswer.error) throw new Error(`initialize failed: ${JSON.stringify(initAnswer.error)}`);

  const request = line(1, "_nuvex/unstable/dictation/transcribe", params);
  const peakBefore = peakKib(child.pid);
  const begin = process.hrtime.bigint();
  const done = answered(1);
  await send(request);
  const answer = await done;
  const elapsed = micros(begin);
  const peakAfter = peakKib(child.pid);
  child.stdin.end();
  const exit = await exited;
  if (answer.error) throw new Error(`transcribe failed: ${JSON.stringify(answer.error)}`);
  return { elapsed, text: answer.result.text, peakBefore, peakAfter, exit };
}

async function sdk() {
  const { child, exited } = start();
  const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
  const connection = new acp.ClientSideConnection(
    () => ({ async sessionUpdate() {}, async requestPermission() { return { outcome: { outcome: "cancelled" } }; } }),
    stream,
  );
  await connection.initialize({ protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: {} });
  const begin = process.hrtime.bigint();
  const answer = await connection.extMethod("_nuvex/unstable/dictation/transcribe", params);
  const elapsed = micros(begin);
  child.stdin.end();
  await exited;
  return { elapsed, text: answer.text };
}

const ours = await raw();
const viaSdk = await sdk();
console.log(
  JSON.stringify({
    transcribe_us: ours.elapsed,
    sdk_transcribe_us: viaSdk.elapsed,
    text: ours.text,
    sdk_text: viaSdk.text,
    peak_before_kib: ours.peakBefore,
    peak_after_kib: ours.peakAfter,
    exit_code: ours.exit.code,
  }),
);
