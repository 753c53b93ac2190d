// The xAI sign-in through `nuvex acp` when its browser attempt cannot listen
// (the test holds the callback port): the sign-in falls back to xAI's device
// code, which the client gets as a notification. With --kill the agent is
// killed once the code has arrived, in the middle of the sign-in.

import { parseArgs } from "node:util";
import {
  NotedClient,
  authenticateMethod,
  check,
  checkEndOfInput,
  checkInitialize,
  customNotifications,
  deviceCodeNotification,
  expectEqual,
  finish,
  startAgent,
} from "./harness.mjs";

const { values, positionals } = parseArgs({
  options: { record: { type: "string" }, kill: { type: "boolean", default: false } },
  allowPositionals: true,
});

const client = new NotedClient();
const agent = startAgent(positionals, values.record, client);
const { connection } = agent;

await checkInitialize(connection, customNotifications(true));

if (values.kill) {
  await check("the agent killed while the device code waits", async () => {
    const noted = new Promise((resolve) => (client.noted = resolve));
    connection.request(authenticateMethod, { providerId: "xai_oauth" }).catch(() => {});
    await noted;
    agent.child.kill("SIGKILL");
    await agent.exited;
  }, 60000);
} else {
  await check("xAI signs in with the device code", async () => {
    const reply = await connection.request(authenticateMethod, { providerId: "xai_oauth" });
    expectEqual(reply.status, { providerId: "xai_oauth", isConfigured: true }, "status");
    const codes = client.notes
      .filter((n) => n.name === deviceCodeNotification)
      .map((n) => [n.params.providerId, n.params.userCode]);
    expectEqual(codes, [["xai_oauth", "XAI-CODE"]], "device-code notifications");
  }, 60000);
  await checkEndOfInput(agent);
}
finish();
