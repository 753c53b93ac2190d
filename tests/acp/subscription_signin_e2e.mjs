// One subscription sign-in through `nuvex acp`: the client asks the product's
// authenticate method for --provider and, when --code is given, expects that
// user code as a device-code notification. With --hang the sign-in is left
// running and the agent is killed, as a user closing the window would.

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
  options: {
    record: { type: "string" },
    provider: { type: "string" },
    code: { type: "string" },
    hang: { type: "boolean", default: false },
  },
  allowPositionals: true,
});

const client = new NotedClient();
const agent = startAgent(positionals, values.record, client);
const { connection } = agent;

await checkInitialize(connection, customNotifications(true));

if (values.hang) {
  await check(`${values.provider} sign-in is killed while it waits`, async () => {
    connection.request(authenticateMethod, { providerId: values.provider }).catch(() => {});
    const started = Date.now();
    while (!client.notes.some((n) => n.name === deviceCodeNotification)) {
      if (Date.now() - started > 20000) throw new Error("no device code within 20 s");
      await new Promise((r) => setTimeout(r, 50));
    }
    agent.child.kill("SIGKILL");
  }, 30000);
} else {
  await check(`${values.provider} signs in`, async () => {
    const reply = await connection.request(authenticateMethod, { providerId: values.provider });
    expectEqual(reply.status, { providerId: values.provider, isConfigured: true }, "status");
    const codes = client.notes.filter((n) => n.name === deviceCodeNotification).map((n) => n.params.userCode);
    expectEqual(codes, values.code ? [values.code] : [], "device-code notifications");
  }, 60000);
  await checkEndOfInput(agent);
}
finish();
