// A scripted external ACP agent on the pinned SDK's AgentSideConnection,
// started by the tests under the names of the five agent programs. It
// appends one JSON line per event to $FAKE_ACP_RECORD (its argv and
// environment at start, then every request and notification with its
// params, and the outcome of every permission it asked for) and plays
// $FAKE_ACP_SCENARIO, a JSON file:
//
//   initialize      extra keys of the answer (agentCapabilities ...), or
//                   "silent" to never answer
//   session         extra keys of every session/new and session/load answer
//                   (modes, configOptions); "silent" to never answer
//   stderr          texts written to standard error at start; stderr_hex
//                   the same as raw bytes
//   prompts         one entry per prompt, the last repeating: {steps, answer}
//                   steps: {update}, {permission: {toolCall, options}} (with
//                   "nowait": true the turn goes on and the answer is
//                   awaited before the prompt's own),
//                   {stderr}, {mark: text} (recorded), {sleep: ms}, {wait_cancel: true}, {exit: code},
//                   {silent: true}, {run: argv} (a command of the agent's own,
//                   as a tool would run it, awaited with nothing sent meanwhile)
//                   answer: a PromptResponse, or {error: {code, message, data}}
//   reject_config   option ids whose session/set_config_option fails
//   set_mode        "silent" to never answer session/set_mode
//
// The SDK comes from $NUVEX_NPM_DIR (the tests' pinned packages).

import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Readable, Writable } from "node:stream";
import { pathToFileURL } from "node:url";

const npmDir =
  process.env.NUVEX_NPM_DIR ||
  path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), ".cache"), "nuvex-npm");
const acp = await import(
  pathToFileURL(path.join(npmDir, "node_modules", "@agentclientprotocol", "sdk", "dist", "acp.js")).href
);

const scenario = process.env.FAKE_ACP_SCENARIO ? JSON.parse(fs.readFileSync(process.env.FAKE_ACP_SCENARIO, "utf8")) : {};
const recordPath = process.env.FAKE_ACP_RECORD;
function record(entry) {
  if (recordPath) fs.appendFileSync(recordPath, JSON.stringify(entry) + "\n");
}

record({ kind: "start", program: process.env.FAKE_ACP_PROGRAM, argv: process.argv.slice(2), env: process.env, pid: process.pid, cwd: process.cwd() });
for (const line of scenario.stderr || []) process.stderr.write(line + "\n");
for (const hex of scenario.stderr_hex || []) process.stderr.write(Buffer.from(hex, "hex"));

const never = () => new Promise(() => {});
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

class FakeAgent {
  constructor(conn) {
    this.conn = conn;
    // Numbered across every run of the test, as an agent's own ids would be.
    this.sessions = recordPath && fs.existsSync(recordPath)
      ? fs.readFileSync(recordPath, "utf8").split("\n").filter((l) => l.includes('"method":"session/new"')).length
      : 0;
    this.prompts = 0;
    this.options = structuredClone(scenario.session?.configOptions || null);
    this.cancelled = null;
  }
  async initialize(params) {
    record({ kind: "request", method: "initialize", params });
    if (scenario.initialize === "silent") return never();
    return { protocolVersion: 1, agentCapabilities: {}, ...(scenario.initialize || {}) };
  }
  sessionAnswer() {
    if (scenario.session === "silent") return never();
    const { configOptions, ...rest } = scenario.session || {};
    return { ...rest, ...(this.options ? { configOptions: this.options } : {}) };
  }
  async newSession(params) {
    record({ kind: "request", method: "session/new", params });
    if (scenario.session === "silent") return never();
    this.sessions += 1;
    return { sessionId: `s-${this.sessions}`, ...this.sessionAnswer() };
  }
  async loadSession(params) {
    record({ kind: "request", method: "session/load", params });
    return this.sessionAnswer();
  }
  async closeSession(params) {
    record({ kind: "request", method: "session/close", params });
    return {};
  }
  async setSessionMode(params) {
    record({ kind: "request", method: "session/set_mode", params });
    if (scenario.set_mode === "silent") return never();
    return {};
  }
  async setSessionConfigOption(params) {
    record({ kind: "request", method: "session/set_config_option", params });
    if ((scenario.reject_config || []).includes(params.configId))
      throw new acp.RequestError(-32602, "Invalid params", { configId: params.configId });
    for (const option of this.options || []) if (option.id === params.configId) option.currentValue = params.value;
    return { configOptions: this.options || [] };
  }
  async authenticate(params) {
    record({ kind: "request", method: "authenticate", params });
    return {};
  }
  async cancel(params) {
    record({ kind: "notification", method: "session/cancel", params });
    if (this.cancelled) this.cancelled();
  }
  async prompt(params) {
    record({ kind: "request", method: "session/prompt", params });
    const all = scenario.prompts || [{}];
    const turn = all[Math.min(this.prompts, all.length - 1)];
    this.prompts += 1;
    const sessionId = params.sessionId;
    const asked = [];
    for (const step of turn.steps || []) {
      if (step.update) {
        await this.conn.sessionUpdate({ sessionId: step.session || sessionId, update: step.update });
      } else if (step.permission) {
        const question = this.conn
          .requestPermission({ sessionId: step.session || sessionId, ...step.permission })
          .then((outcome) => record({ kind: "permission_outcome", outcome }))
          .catch((error) => record({ kind: "permission_outcome", error: { code: error.code, message: error.message } }));
        if (step.nowait) asked.push(question);
        else await question;
      } else if (step.stderr !== undefined) {
        process.stderr.write(step.stderr + "\n");
      } else if (step.mark) {
        record({ kind: "mark", mark: step.mark });
      } else if (step.sleep) {
        await sleep(step.sleep);
      } else if (step.run) {
        await new Promise((resolve) => spawn(step.run[0], step.run.slice(1), { stdio: "ignore" }).on("close", resolve));
      } else if (step.wait_cancel) {
        await new Promise((resolve) => (this.cancelled = resolve));
        this.cancelled = null;
        return { stopReason: "cancelled" };
      } else if (step.exit !== undefined) {
        process.exit(step.exit);
      } else if (step.silent) {
        return never();
      }
    }
    await Promise.all(asked);
    const answer = turn.answer || { stopReason: "end_turn" };
    if (answer.error) throw new acp.RequestError(answer.error.code, answer.error.message, answer.error.data);
    return answer;
  }
}

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
new acp.AgentSideConnection((conn) => new FakeAgent(conn), stream);
