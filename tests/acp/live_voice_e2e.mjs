// Live voice through `nuvex acp` as a desktop host drives it: availability,
// start with a WebRTC offer, the spoken transcript arriving as message
// chunks, and stop. live_voice_e2e_test starts the realtime API fake and the
// model fake, picks the scenario and checks what the fakes and the session
// store got; this script writes what the client saw to RESULT_FILE.
//
// Environment: LIVE_SCENARIO (availability, main, start-fails, stop, ends,
// abandon: the host goes away with the interaction running, flood: the host
// floods the sideband while another session takes a prompt; the agent's
// peak memory is reported),
// LIVE_LOG (the realtime fake's record), LIVE_WAIT_APPENDS (main: how many
// commentary appends the fake must get before stop), LIVE_WAIT_TEXT (main:
// a text the client must be shown before stop), RESULT_FILE.

import fs from "node:fs";
import { RecordingClient, acp, check, finish, options, startAgent } from "./harness.mjs";

const { record, command } = options();
const scenario = process.env.LIVE_SCENARIO;
const meta = { nuvex: { unrolledAgentLoop: true } };
const offerSdp = "v=0\r\no=- offer\r\n";

class DesktopHost extends RecordingClient {
  notes = [];
  async extNotification(name, params) {
    this.notes.push({ name, params });
  }
}

const host = new DesktopHost();
const agent = startAgent(command, record, host);
const { connection } = agent;
const call = (name, params) => connection.extMethod(`_nuvex/unstable/session/live-voice/${name}`, params);
const result = {};

// The reply or the error, for the test to compare.
async function settle(promise) {
  try {
    return { result: await promise };
  } catch (error) {
    if (!(error instanceof acp.RequestError)) throw error;
    return { error: { code: error.code, message: error.message, data: error.data ?? null } };
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function until(done, what, ms = 30000) {
  const end = performance.now() + ms;
  while (!done()) {
    if (performance.now() > end) throw new Error(`waited in vain for ${what}`);
    await sleep(20);
  }
}
function fakeRecords(kind) {
  return fs
    .readFileSync(process.env.LIVE_LOG, "utf8")
    .split("\n")
    .filter((line) => line)
    .map((line) => JSON.parse(line))
    .filter((entry) => entry.kind === kind);
}
const fakeEvents = (type) => fakeRecords("frame").filter((entry) => entry.event?.type === type);
// The agent's peak resident memory so far, in KiB.
function peakKiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/^VmHWM:\s*(\d+)/m.exec(status)[1]);
}
const ended = () => host.notes.filter((n) => n.params?.update?.sessionUpdate === "live_voice_interaction_ended");
const shown = (text) =>
  host.updates.some((u) => u.update?.content?.type === "text" && u.update.content.text.includes(text));

await check(
  scenario,
  async () => {
    await connection.initialize({
      protocolVersion: 1,
      clientCapabilities: { _meta: { nuvex: { customNotifications: true } } },
    });
    const { sessionId } = await connection.newSession({ cwd: process.cwd(), mcpServers: [] });
    result.sessionId = sessionId;
    result.availability = await settle(call("availability", { sessionId, _meta: meta }));
    if (scenario === "availability") return;

    result.start = await settle(call("start", { sessionId, offerSdp, _meta: meta }));
    if (scenario === "start-fails") {
      result.after = await settle(call("availability", { sessionId, _meta: meta }));
      return;
    }
    const interactionId = result.start.result?.interactionId;
    if (scenario === "abandon") {
      await until(() => host.updates.length > 0 || fakeEvents("session.close").length > 0, "the sideband", 10000).catch(
        () => {},
      );
      result.exit = await agent.closeInput(30000);
      return;
    }
    if (scenario === "ends") {
      await until(() => ended().length === 1, "the end of the interaction");
      result.ended = ended().map((n) => n.params.update.outcome);
      result.second = await settle(call("start", { sessionId, offerSdp, _meta: meta }));
      await until(() => ended().length === 2, "the end of the second interaction");
      result.prompt = await settle(connection.prompt({ sessionId, prompt: [{ type: "text", text: "hello" }] }));
      return;
    }
    if (scenario === "flood") {
      const other = await connection.newSession({ cwd: process.cwd(), mcpServers: [] });
      result.otherPrompt = await settle(
        connection.prompt({ sessionId: other.sessionId, prompt: [{ type: "text", text: "hello" }] }),
      );
      await until(() => fakeRecords("flooded").length > 0, "the end of the flood", 60000);
      result.peakKiB = peakKiB(agent.child.pid);
      // Falling behind the flood may have ended the interaction already.
      if (ended().length === 0) await settle(call("stop", { sessionId, interactionId }));
      await until(() => ended().length === 1, "the end of the interaction");
      result.ended = ended().map((n) => n.params.update.outcome);
      result.prompt = await settle(connection.prompt({ sessionId, prompt: [{ type: "text", text: "hello" }] }));
      return;
    }
    if (scenario === "main") {
      const appends = Number(process.env.LIVE_WAIT_APPENDS ?? 1);
      await until(() => fakeEvents("session.commentary.append").length >= appends, "the delegation update", 60000);
      if (process.env.LIVE_WAIT_TEXT) await until(() => shown(process.env.LIVE_WAIT_TEXT), "the shown text");
    }
    const stopAt = performance.now();
    result.stop = await settle(call("stop", { sessionId, interactionId }));
    result.stopMs = performance.now() - stopAt;
    await until(() => ended().length === 1, "the end of the interaction");
    result.ended = ended().map((n) => n.params.update.outcome);
  },
  90000,
);

result.updates = host.updates.map((u) => u.update);
fs.writeFileSync(process.env.RESULT_FILE, JSON.stringify(result));
if (scenario !== "abandon") await agent.closeInput(30000);
finish();
