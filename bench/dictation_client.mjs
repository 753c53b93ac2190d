// The protocol library's own client sending one recording to
// `_nuvex/unstable/dictation/transcribe` of an agent started as a child
// process, for bench/dictation_compare.sh. Prints one JSON object: the
// request's round trip (from the base64 text being handed to the client to
// the answer) in microseconds, the answer, and the agent's peak resident set
// (VmHWM) before and after the request, in KiB.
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

const child = spawn(command[0], command.slice(1), { stdio: ["pipe", "pipe", "inherit"] });
const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
const connection = new acp.ClientSideConnection(
  () => ({ async sessionUpdate() {}, async requestPermission() { return { outcome: { outcome: "cancelled" } }; } }),
  stream,
);
await connection.initialize({ protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: {} });

const audio = fs.readFileSync(opts.audio).toString("base64");
const peakBefore = peakKib(child.pid);
const begin = process.hrtime.bigint();
const answer = await connection.extMethod("_nuvex/unstable/dictation/transcribe", {
  audio,
  mimeType: opts.mime,
  provider: "openai",
});
const elapsed = micros(begin);
const peakAfter = peakKib(child.pid);
child.stdin.end();
const exit = await exited;
console.log(
  JSON.stringify({
    transcribe_us: elapsed,
    text: answer.text,
    peak_before_kib: peakBefore,
    peak_after_kib: peakAfter,
    exit_code: exit.code,
  }),
);
