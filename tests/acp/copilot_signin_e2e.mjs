// The GitHub Copilot device-code sign-in through `nuvex acp`: a client that
// takes the product's notifications gets the user code as one, and the
// sign-in ends once the code host's fake hands out the token. A second agent,
// started with --plain, has a client without that capability: the code then
// goes to the agent's standard error, and copilot_e2e_test checks that its
// standard output held nothing but protocol lines. GITHUB_COPILOT_HOST names
// the fake.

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
  options: { record: { type: "string" }, plain: { type: "boolean", default: false } },
  allowPositionals: true,
});

const client = new NotedClient();
const agent = startAgent(positionals, values.record, client);
const { connection } = agent;

await checkInitialize(connection, customNotifications(!values.plain));

await check("GitHub Copilot signs in with a device code", async () => {
  const reply = await connection.request(authenticateMethod, { providerId: "github_copilot" });
  expectEqual(reply.status, { providerId: "github_copilot", isConfigured: true }, "status");
  const codes = client.notes
    .filter((n) => n.name === deviceCodeNotification)
    .map((n) => [n.params.providerId, n.params.userCode]);
  expectEqual(codes, values.plain ? [] : [["github_copilot", "WDJB-MJHT"]], "device-code notifications");
}, 60000);

await checkEndOfInput(agent);
finish();
