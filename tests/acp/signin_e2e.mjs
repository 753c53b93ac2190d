// A provider sign-in through `nuvex acp`, as the desktop client runs it: the
// Hugging Face browser sign-in against the OAuth fake that HUGGINGFACE_OAUTH_HOST
// names, with a $BROWSER that follows the authorize redirect back to the
// callback, then a provider that has no sign-in of its own. signin_test
// checks the token file afterwards.

import {
  authenticateMethod,
  check,
  checkEndOfInput,
  checkInitialize,
  customNotifications,
  expectEqual,
  expectRequestError,
  finish,
  options,
  startAgent,
} from "./harness.mjs";

const { record, command } = options();
const agent = startAgent(command, record);
const { connection } = agent;

await checkInitialize(connection, customNotifications(true));

await check("Hugging Face signs in through the browser", async () => {
  const reply = await connection.request(authenticateMethod, { providerId: "huggingface" });
  expectEqual(Object.keys(reply), ["status", "refresh"], "keys");
  expectEqual(reply.status, { providerId: "huggingface", isConfigured: true }, "status");
  const named = [...reply.refresh.started, ...reply.refresh.skipped.map((s) => s.providerId)];
  expectEqual(named, ["huggingface"], "refresh");
}, 60000);

await check("a provider without a sign-in of its own", async () => {
  const error = await expectRequestError(connection.request(authenticateMethod, { providerId: "openai" }), -32602);
  expectEqual(error.data, "Provider does not support native authentication: openai", "data");
});

await checkEndOfInput(agent);
finish();
