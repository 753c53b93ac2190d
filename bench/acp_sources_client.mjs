// One connection to `nuvex acp` through the protocol library's own client
// (ClientSideConnection on ndJsonStream): `initialize`, then the product
// method --method with the text params --param KEY=VALUE, --requests times in turn,
// each answer checked to list at least --at-least entries of its --list key;
// then the end of input. For bench/acp_sources.sh, which sets nuvex's
// environment and times whole runs with hyperfine. With --report it prints
// one JSON object of the requests' times in microseconds.
//
//   node bench/acp_sources_client.mjs --method sources/list --param projectDir=/p
//     --list sources [--at-least N] [--requests 20] [--report] [--npm-dir DIR] -- COMMAND [ARGS...]

import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";
import { parseArgs } from "node:util";

import { acpSdk, mean, micros, percentile, round } from "./sdk_bench_common.mjs";

const { values: opts, positionals: command } = parseArgs({
  options: {
    method: { type: "string" },
    param: { type: "string", multiple: true, default: [] },
    list: { type: "string" },
    "at-least": { type: "string", default: "1" },
    requests: { type: "string", default: "20" },
    report: { type: "boolean", default: false },
    "npm-dir": { type: "string" },
  },
  allowPositionals: true,
});
if (!opts.method || !opts.list || command.length === 0) {
  console.error("usage: node acp_sources_client.mjs --method M [--param K=V]... --list KEY [--requests N] -- COMMAND [ARGS...]");
  process.exit(2);
}
const method = `_nuvex/unstable/${opts.method}`;
const params = Object.fromEntries(opts.param.map((p) => [p.slice(0, p.indexOf("=")), p.slice(p.indexOf("=") + 1)]));
const atLeast = Number(opts["at-least"]);
const requests = Number(opts.requests);
const { acp, version: sdkVersion } = await acpSdk(opts["npm-dir"]);

const child = spawn(command[0], command.slice(1), { stdio: ["pipe", "pipe", "inherit"] });
const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
try {
  const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
  const client = { async sessionUpdate() {}, async requestPermission() { return { outcome: { outcome: "cancelled" } }; } };
  const connection = new acp.ClientSideConnection(() => client, stream);
  await connection.initialize({ protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: {} });
  const times = [];
  let listed = 0;
  for (let i = 0; i < requests; i++) {
    const start = process.hrtime.bigint();
    const answer = await connection.request(method, params);
    times.push(micros(start));
    listed = answer[opts.list]?.length ?? 0;
    if (listed < atLeast) throw new Error(`${opts.method} listed ${listed} ${opts.list}, fewer than ${atLeast}`);
  }
  child.stdin.end();
  const exit = await exited;
  if (exit.code !== 0) throw new Error(`${command[0]} ended with ${JSON.stringify(exit)}`);
  if (opts.report)
    console.log(
      JSON.stringify({
        client: `@agentclientprotocol/sdk ${sdkVersion} (node ${process.versions.node})`,
        method: opts.method,
        listed,
        requests,
        first_us: round(times[0]),
        mean_us: round(mean(times.slice(1))),
        p50_us: round(percentile(times.slice(1), 50)),
      }),
    );
} finally {
  if (child.exitCode === null) child.kill();
}
