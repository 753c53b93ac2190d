// The xAI sign-in through `nuvex acp` when its browser attempt cannot listen
// (the test holds the callback port): the sign-in falls back to xAI's device
// code, which the client gets as a notification. With --kill the agent is
// killed once the code has arrived, in the middle of the sign-in.

import { parseArgs } from "node:util";
import { RecordingClient, check, expectEqual, finish, startAgent } from "./harness.mjs";

const { values, positionals } = parseArgs({
  options: { record: { type: "string" }, kill: { type: "boolean", default: false } },
  allowPositionals: true,
});
const method = "_nuvex/unstable/providers/config/authenticate";
const deviceCode = "_nuvex/unstable/providers/authentication/device-code";

class NotedClient extends RecordingClient {
  notes = [];
  noted = null;
  async extNotification(name, params) {
    this.notes.push({ name, params });
    if (name === deviceCode && this.noted) this.noted();
  }
}

const client = new NotedClient();
const agent = startAgent(positionals, values.record, client);
const { connection } = agent;

await check("initialize", async () => {
  const capabilities = { _meta: { nuvex: { customNotifications: true } } };
  expectEqual((await connection.initialize({ protocolVersion: 1, clientCapabilities: capabilities })).protocolVersion, 1);
});

if (values.kill) {
  await check("the agent killed while the device code waits", async () => {
    const noted = new Promise((resolve) => (client.noted = resolve));
    connection.request(method, { providerId: "xai_oauth" }).catch(() => {});
    await noted;
    agent.child.kill("SIGKILL");
    await agent.exited;
  }, 60000);
} else {
  await check("xAI signs in with the device code", async () => {
    const reply = await connection.request(method, { providerId: "xai_oauth" });
    expectEqual(reply.status, { providerId: "xai_oauth", isConfigured: true }, "status");
    const codes = client.notes.filter((n) => n.name === deviceCode).map((n) => [n.params.providerId, n.params.userCode]);
    expectEqual(codes, [["xai_oauth", "XAI-CODE"]], "device-code notifications");
  }, 60000);
  await check("end of input ends nuvex acp", async () => {
    const exit = await agent.closeInput(5000);
    if (!exit) throw new Error("still running 5 s after the end of its input");
  });
}
finish();
