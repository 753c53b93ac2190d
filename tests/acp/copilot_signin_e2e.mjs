// The GitHub Copilot device-code sign-in through `nuvex acp`: a client that
// takes the product's notifications gets the user code as one, and the
// sign-in ends once the code host's fake hands out the token. A second agent,
// started with --plain, has a client without that capability: the code then
// goes to the agent's standard error, and copilot_e2e_test checks that its
// standard output held nothing but protocol lines. GITHUB_COPILOT_HOST names
// the fake.

import { parseArgs } from "node:util";
import { RecordingClient, check, expectEqual, finish, startAgent } from "./harness.mjs";

const { values, positionals } = parseArgs({
  options: { record: { type: "string" }, plain: { type: "boolean", default: false } },
  allowPositionals: true,
});
const method = "_nuvex/unstable/providers/config/authenticate";
const deviceCode = "_nuvex/unstable/providers/authentication/device-code";

class NotedClient extends RecordingClient {
  notes = [];
  async extNotification(name, params) {
    this.notes.push({ name, params });
  }
}

const client = new NotedClient();
const agent = startAgent(positionals, values.record, client);
const { connection } = agent;

await check("initialize", async () => {
  const capabilities = { _meta: { nuvex: { customNotifications: !values.plain } } };
  expectEqual((await connection.initialize({ protocolVersion: 1, clientCapabilities: capabilities })).protocolVersion, 1);
});

await check("GitHub Copilot signs in with a device code", async () => {
  const reply = await connection.request(method, { providerId: "github_copilot" });
  expectEqual(reply.status, { providerId: "github_copilot", isConfigured: true }, "status");
  const codes = client.notes.filter((n) => n.name === deviceCode).map((n) => [n.params.providerId, n.params.userCode]);
  expectEqual(codes, values.plain ? [] : [["github_copilot", "WDJB-MJHT"]], "device-code notifications");
}, 60000);

await check("end of input ends nuvex acp", async () => {
  const exit = await agent.closeInput(5000);
  if (!exit) throw new Error("still running 5 s after the end of its input");
});
finish();
