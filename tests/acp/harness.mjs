// What the ACP scenario scripts share: the pinned client library, an agent
// started as a real child process on pipes with every byte of both
// directions written to files (agent.ndjson, client.ndjson; the agent's
// standard error to agent.stderr) for acp_e2e_test to check against the
// protocol's schema, and a small check runner that reports every failed
// check before the script exits 1.
//
//   node tests/acp/<scenario>.mjs --record DIR [--version V] -- COMMAND [ARGS...]

import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { isDeepStrictEqual, parseArgs } from "node:util";
import { Readable } from "node:stream";
import { pathToFileURL } from "node:url";

export function options() {
  const { values, positionals } = parseArgs({
    options: { record: { type: "string" }, version: { type: "string" } },
    allowPositionals: true,
  });
  if (!values.record || positionals.length === 0) {
    console.error("usage: node <scenario>.mjs --record DIR [--version V] -- COMMAND [ARGS...]");
    process.exit(2);
  }
  return { record: values.record, version: values.version, command: positionals };
}

const npmDir =
  process.env.NUVEX_NPM_DIR ||
  path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), ".cache"), "nuvex-npm");
const sdkDir = path.join(npmDir, "node_modules", "@agentclientprotocol", "sdk");
export const acp = await import(pathToFileURL(path.join(sdkDir, "dist", "acp.js")).href);

// The client role's handler: records what the agent sends and answers its
// requests the way an editor without those features would.
export class RecordingClient {
  updates = [];
  async sessionUpdate(params) {
    this.updates.push(params);
  }
  async requestPermission() {
    return { outcome: { outcome: "cancelled" } };
  }
  async readTextFile() {
    throw acp.RequestError.methodNotFound("fs/read_text_file");
  }
  async writeTextFile() {
    throw acp.RequestError.methodNotFound("fs/write_text_file");
  }
}

// Starts `command` with its standard streams on pipes and connects a
// ClientSideConnection to it through recording streams.
export function startAgent(command, recordDir, client = new RecordingClient()) {
  fs.mkdirSync(recordDir, { recursive: true });
  const agentOut = fs.openSync(path.join(recordDir, "agent.ndjson"), "w");
  const clientOut = fs.openSync(path.join(recordDir, "client.ndjson"), "w");
  const stderrOut = fs.openSync(path.join(recordDir, "agent.stderr"), "w");
  const child = spawn(command[0], command.slice(1), { stdio: ["pipe", "pipe", stderrOut] });
  const exited = new Promise((resolve) => {
    child.on("exit", (code, signal) => resolve({ code, signal, at: performance.now() }));
  });
  child.on("error", (error) => console.error(`cannot start ${command[0]}: ${error.message}`));
  // Writing to an agent that has already gone must fail the request, not the script.
  child.stdin.on("error", () => {});

  // Synchronous appends keep each file in the order the bytes passed.
  const fromAgent = Readable.toWeb(child.stdout).pipeThrough(
    new TransformStream({
      transform(chunk, controller) {
        fs.writeSync(agentOut, chunk);
        controller.enqueue(chunk);
      },
    }),
  );
  const toAgent = new WritableStream({
    write(chunk) {
      fs.writeSync(clientOut, chunk);
      return new Promise((resolve, reject) => child.stdin.write(chunk, (e) => (e ? reject(e) : resolve())));
    },
    close() {
      child.stdin.end();
    },
  });
  const connection = new acp.ClientSideConnection(() => client, acp.ndJsonStream(toAgent, fromAgent));
  return {
    connection,
    client,
    child,
    exited,
    // Ends the agent's standard input; resolves to the exit and how long after
    // the end of input it came, or to null when it did not come within `ms`.
    async closeInput(ms = 5000) {
      const start = performance.now();
      child.stdin.end();
      const timeout = new Promise((resolve) => setTimeout(() => resolve(null), ms).unref());
      const exit = await Promise.race([exited, timeout]);
      if (!exit) {
        child.kill("SIGKILL");
        await exited;
        return null;
      }
      return { ...exit, afterMs: exit.at - start };
    },
  };
}

// ---- checks ---------------------------------------------------------------

const failures = [];

// A check that waits longer than `ms` for an answer fails rather than
// holding up the rest.
export async function check(name, body, ms = 20000) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no answer within ${ms} ms`)), ms);
  });
  try {
    await Promise.race([body(), timeout]);
  } catch (error) {
    failures.push(`${name}: ${error?.stack ?? error}`);
  } finally {
    clearTimeout(timer);
  }
}

export function expectEqual(actual, expected, what = "value") {
  if (!isDeepStrictEqual(actual, expected))
    throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
}

// The request must fail with a JSON-RPC error of `code`; the error is returned
// for further checks.
export async function expectRequestError(promise, code) {
  let result;
  try {
    result = await promise;
  } catch (error) {
    if (!(error instanceof acp.RequestError)) throw new Error(`not an error reply: ${error?.stack ?? error}`);
    expectEqual(error.code, code, `error code (${error.message}, data ${JSON.stringify(error.data)})`);
    return error;
  }
  throw new Error(`expected error ${code}, got result ${JSON.stringify(result)}`);
}

// ---- sign-ins -------------------------------------------------------------

export const authenticateMethod = "_nuvex/unstable/providers/config/authenticate";
export const deviceCodeNotification = "_nuvex/unstable/providers/authentication/device-code";

// A client that keeps the product's notifications; `noted`, when set, is
// called on every device code.
export class NotedClient extends RecordingClient {
  notes = [];
  noted = null;
  async extNotification(name, params) {
    this.notes.push({ name, params });
    if (name === deviceCodeNotification && this.noted) this.noted();
  }
}

// The client capabilities that ask for the product's notifications or not.
export function customNotifications(wanted) {
  return { _meta: { nuvex: { customNotifications: wanted } } };
}

export async function checkInitialize(connection, clientCapabilities = {}) {
  await check("initialize", async () => {
    expectEqual((await connection.initialize({ protocolVersion: 1, clientCapabilities })).protocolVersion, 1);
  });
}

export async function checkEndOfInput(agent) {
  await check("end of input ends nuvex acp", async () => {
    const exit = await agent.closeInput(5000);
    if (!exit) throw new Error("still running 5 s after the end of its input");
  });
}

// Exits 1 listing every failed check, else 0.
export function finish() {
  for (const failure of failures) console.error(`FAILED ${failure}`);
  process.exit(failures.length === 0 ? 0 : 1);
}
