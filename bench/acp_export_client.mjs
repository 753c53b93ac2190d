// The protocol library's own client (ClientSideConnection on ndJsonStream)
// exporting one stored session as JSON from `nuvex acp`, beside `sqlite3`
// printing the same session's messages as JSON from the same file. For
// bench/acp_export_bench.sh. With --seed it only creates a session through
// `session/new` and prints its id. Otherwise: a cold export (spawn,
// `initialize`, one `_nuvex/unstable/session/export`), then --repeats
// exports on one connection, then --repeats runs of `sqlite3` (spawn, open,
// query, print), each read whole through a pipe. Prints one JSON object;
// times are microseconds.
//
//   node bench/acp_export_client.mjs [--npm-dir DIR] --seed --cwd DIR -- COMMAND [ARGS...]
//   node bench/acp_export_client.mjs [--npm-dir DIR] --session ID --db FILE [--repeats 20] -- COMMAND [ARGS...]

import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";
import { parseArgs } from "node:util";

import { acpSdk, mean, micros, percentile, round } from "./sdk_bench_common.mjs";

const { values: opts, positionals: command } = parseArgs({
  options: {
    "npm-dir": { type: "string" },
    seed: { type: "boolean", default: false },
    cwd: { type: "string", default: process.cwd() },
    session: { type: "string" },
    db: { type: "string" },
    repeats: { type: "string", default: "20" },
  },
  allowPositionals: true,
});
if (command.length === 0 || (!opts.seed && (!opts.session || !opts.db))) {
  console.error("usage: node acp_export_client.mjs (--seed --cwd DIR | --session ID --db FILE) -- COMMAND [ARGS...]");
  process.exit(2);
}
const repeats = Number(opts.repeats);
const { acp, version: sdkVersion } = await acpSdk(opts["npm-dir"]);

const client = {
  async sessionUpdate() {},
  async requestPermission() {
    return { outcome: { outcome: "cancelled" } };
  },
};

async function start() {
  const child = spawn(command[0], command.slice(1), { stdio: ["pipe", "pipe", "inherit"] });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
  const connection = new acp.ClientSideConnection(() => client, stream);
  await connection.initialize({ protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: {} });
  return {
    connection,
    async stop() {
      child.stdin.end();
      const exit = await exited;
      if (exit.code !== 0) throw new Error(`agent exit ${JSON.stringify(exit)}`);
    },
  };
}

if (opts.seed) {
  const agent = await start();
  const created = await agent.connection.newSession({ cwd: opts.cwd, mcpServers: [] });
  await agent.stop();
  console.log(created.sessionId);
  process.exit(0);
}

const exportMethod = "_nuvex/unstable/session/export";
const exportParams = { sessionId: opts.session, format: "json" };
// The messages of one export, so both sides are seen to print the same ones.
const messageCount = (data) => JSON.parse(data).conversation.length;

// Cold: spawn to the export's answer.
const coldBegin = process.hrtime.bigint();
const agent = await start();
const first = await agent.connection.request(exportMethod, exportParams);
const cold = micros(coldBegin);
const exported = messageCount(first.data);
const bytes = Buffer.byteLength(first.data);

const warm = [];
for (let i = 0; i < repeats; i++) {
  const begin = process.hrtime.bigint();
  const reply = await agent.connection.request(exportMethod, exportParams);
  warm.push(micros(begin));
  if (reply.data.length !== first.data.length) throw new Error("the exports differ");
}
await agent.stop();

// The same messages, in the store's order, with their content and metadata
// as JSON values.
const query =
  "SELECT json_group_array(json_object('id', message_id, 'role', role, 'created', created_timestamp, " +
  "'content', json(content_json), 'metadata', json(metadata_json))) FROM (SELECT * FROM messages " +
  `WHERE session_id = '${opts.session.replaceAll("'", "''")}' ORDER BY created_timestamp, id)`;
function sqlite() {
  return new Promise((resolve, reject) => {
    const begin = process.hrtime.bigint();
    const child = spawn("sqlite3", ["-readonly", opts.db, query], { stdio: ["ignore", "pipe", "inherit"] });
    const chunks = [];
    child.stdout.on("data", (chunk) => chunks.push(chunk));
    child.on("error", reject);
    child.on("close", (code) => {
      if (code !== 0) return reject(new Error(`sqlite3 exit ${code}`));
      resolve({ elapsed: micros(begin), text: Buffer.concat(chunks).toString("utf8") });
    });
  });
}
const sqliteRuns = [];
let sqliteMessages = 0;
let sqliteBytes = 0;
for (let i = 0; i < repeats; i++) {
  const run = await sqlite();
  sqliteRuns.push(run.elapsed);
  sqliteMessages = JSON.parse(run.text).length;
  sqliteBytes = Buffer.byteLength(run.text);
}

console.log(
  JSON.stringify({
    messages: exported,
    sqlite_messages: sqliteMessages,
    export_bytes: bytes,
    sqlite_bytes: sqliteBytes,
    repeats,
    cold_export_us: round(cold),
    export_p50_us: round(percentile(warm, 50)),
    export_mean_us: round(mean(warm)),
    export_min_us: round(Math.min(...warm)),
    sqlite_p50_us: round(percentile(sqliteRuns, 50)),
    sqlite_mean_us: round(mean(sqliteRuns)),
    sqlite_min_us: round(Math.min(...sqliteRuns)),
    client: `@agentclientprotocol/sdk ${sdkVersion}`,
  }),
);
