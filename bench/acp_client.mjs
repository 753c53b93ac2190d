// The protocol library's own client (ClientSideConnection on ndJsonStream)
// against one ACP agent started as a child process. For bench/acp_compare.sh:
// spawn-to-`initialize`-answer over fresh processes, then sequential
// `authenticate` round trips on one connection. With --prompts N, for
// bench/acp_roundtrip.sh: whole cold turns over fresh processes (spawn,
// `initialize`, `session/new`, one `session/prompt`, end of input, exit),
// then N sequential prompts on one session. Prints one JSON object; times
// are microseconds.
//
//   node bench/acp_client.mjs [--npm-dir DIR] [--calls 10000] [--spawns 20] -- COMMAND [ARGS...]
//   node bench/acp_client.mjs [--npm-dir DIR] --prompts 500 [--spawns 20] [--cwd DIR] -- COMMAND [ARGS...]
//
// The library is loaded from the pinned install of scripts/install-deps.sh
// (--npm-dir, else $NUVEX_NPM_DIR, else the script's default folder).

import { spawn } from "node:child_process";
import path from "node:path";
import { Readable, Writable } from "node:stream";
import { parseArgs } from "node:util";

import { acpSdk, mean, micros, percentile, round } from "./sdk_bench_common.mjs";

const { values: opts, positionals: command } = parseArgs({
  options: {
    "npm-dir": { type: "string" },
    calls: { type: "string", default: "10000" },
    spawns: { type: "string", default: "20" },
    prompts: { type: "string" },
    cwd: { type: "string", default: process.cwd() },
  },
  allowPositionals: true,
});
if (command.length === 0) {
  console.error(
    "usage: node acp_client.mjs [--npm-dir DIR] [--calls N | --prompts N [--cwd DIR]] [--spawns N] -- COMMAND [ARGS...]",
  );
  process.exit(2);
}
const calls = Number(opts.calls);
const spawns = Number(opts.spawns);
const { acp, version: sdkVersion } = await acpSdk(opts["npm-dir"]);

// The text of the agent's message chunks since the last prompt began, so a
// prompt is only counted once its answer has arrived whole.
let answerText = "";
const client = {
  async sessionUpdate(params) {
    const update = params.update;
    if (update.sessionUpdate === "agent_message_chunk" && update.content?.type === "text") answerText += update.content.text;
  },
  async requestPermission() {
    return { outcome: { outcome: "cancelled" } };
  },
};

// Spawns the agent and initializes it; resolves once the answer is in.
async function start() {
  const begin = process.hrtime.bigint();
  const child = spawn(command[0], command.slice(1), { stdio: ["pipe", "pipe", "inherit"] });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
  const connection = new acp.ClientSideConnection(() => client, stream);
  const reply = await connection.initialize({ protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: {} });
  const elapsed = micros(begin);
  if (reply.protocolVersion !== acp.PROTOCOL_VERSION) throw new Error(`protocolVersion ${reply.protocolVersion}`);
  return {
    connection,
    elapsed,
    async stop() {
      child.stdin.end();
      const exit = await exited;
      if (exit.code !== 0) throw new Error(`${command[0]} ended with ${JSON.stringify(exit)}`);
    },
  };
}

// One prompt of "hi"; throws unless the turn ended normally with a text.
async function prompt(connection, sessionId) {
  answerText = "";
  const reply = await connection.prompt({ sessionId, prompt: [{ type: "text", text: "hi" }] });
  if (reply.stopReason !== "end_turn") throw new Error(`stopReason ${reply.stopReason}`);
  if (answerText === "") throw new Error("the prompt was answered without a text");
  return answerText;
}

async function newSession(connection) {
  return (await connection.newSession({ cwd: opts.cwd, mcpServers: [] })).sessionId;
}

if (opts.prompts !== undefined) {
  const prompts = Number(opts.prompts);
  // A whole cold turn, from spawn to the process's exit, and its phases.
  const phases = { initialize: [], session_new: [], prompt: [], exit: [] };
  async function coldTurn() {
    const begin = process.hrtime.bigint();
    const agent = await start();
    let mark = process.hrtime.bigint();
    const lap = (phase) => {
      phases[phase].push(micros(mark));
      mark = process.hrtime.bigint();
    };
    const sessionId = await newSession(agent.connection);
    lap("session_new");
    await prompt(agent.connection, sessionId);
    lap("prompt");
    await agent.stop();
    lap("exit");
    phases.initialize.push(agent.elapsed);
    return micros(begin);
  }
  // Not counted: the first turn reads the program from disk.
  await coldTurn();
  for (const times of Object.values(phases)) times.length = 0;
  const turnTimes = [];
  for (let i = 0; i < spawns; i++) turnTimes.push(await coldTurn());

  const agent = await start();
  const sessionId = await newSession(agent.connection);
  // Not counted: lets the JIT and both peers' connections settle.
  for (let i = 0; i < 20; i++) await prompt(agent.connection, sessionId);
  const promptTimes = [];
  let text = "";
  for (let i = 0; i < prompts; i++) {
    const begin = process.hrtime.bigint();
    text = await prompt(agent.connection, sessionId);
    promptTimes.push(micros(begin));
  }
  await agent.stop();
  console.log(
    JSON.stringify({
      agent: command.map((word) => path.basename(word)).join(" "),
      client: `@agentclientprotocol/sdk ${sdkVersion} (node ${process.versions.node})`,
      spawns,
      prompts,
      answer: text,
      cold_turn_mean_us: round(mean(turnTimes)),
      cold_turn_p50_us: round(percentile(turnTimes, 50)),
      cold_phase_mean_us: Object.fromEntries(Object.entries(phases).map(([name, xs]) => [name, round(mean(xs))])),
      prompt_mean_us: round(mean(promptTimes)),
      prompt_p50_us: round(percentile(promptTimes, 50)),
      prompt_p99_us: round(percentile(promptTimes, 99)),
      prompt_first_p50_us: round(percentile(promptTimes.slice(0, 50), 50)),
      prompt_last_p50_us: round(percentile(promptTimes.slice(-50), 50)),
    }),
  );
  process.exit(0);
}

// Not counted: the first start reads the program from disk.
await (await start()).stop();
const spawnTimes = [];
for (let i = 0; i < spawns; i++) {
  const agent = await start();
  spawnTimes.push(agent.elapsed);
  await agent.stop();
}

const agent = await start();
const params = { methodId: "bench" };
// Not counted: lets the JIT settle before the measured calls.
for (let i = 0; i < 200; i++) await agent.connection.authenticate(params);
const callTimes = [];
for (let i = 0; i < calls; i++) {
  const begin = process.hrtime.bigint();
  await agent.connection.authenticate(params);
  callTimes.push(micros(begin));
}
await agent.stop();

console.log(
  JSON.stringify({
    agent: command.map((word) => path.basename(word)).join(" "),
    client: `@agentclientprotocol/sdk ${sdkVersion} (node ${process.versions.node})`,
    spawns,
    calls,
    spawn_to_initialize_mean_us: round(mean(spawnTimes)),
    spawn_to_initialize_p50_us: round(percentile(spawnTimes, 50)),
    authenticate_mean_us: round(mean(callTimes)),
    authenticate_p50_us: round(percentile(callTimes, 50)),
    authenticate_p99_us: round(percentile(callTimes, 99)),
  }),
);
