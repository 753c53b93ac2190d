// The ChatGPT browser sign-in through `nuvex acp`: the BROWSER script the
// test hands the agent follows the authorize URL back to the loopback
// callback, and the sign-in ends once the authorization server's fake has
// exchanged the code. With --expect-failure the script sends a forged state
// and the sign-in must fail with the callback's error. With --kill-when PATH
// the agent is killed in the middle of the sign-in, once PATH exists (the
// browser script makes it).

import fs from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";
import { parseArgs } from "node:util";
import {
  RecordingClient,
  authenticateMethod,
  check,
  checkEndOfInput,
  checkInitialize,
  expectEqual,
  finish,
  startAgent,
} from "./harness.mjs";

const { values, positionals } = parseArgs({
  options: { record: { type: "string" }, "expect-failure": { type: "string" }, "kill-when": { type: "string" } },
  allowPositionals: true,
});

const client = new RecordingClient();
const agent = startAgent(positionals, values.record, client);
const { connection } = agent;

await checkInitialize(connection);

if (values["kill-when"]) {
  await check("the agent killed while the sign-in waits for the browser", async () => {
    connection.request(authenticateMethod, { providerId: "chatgpt_codex" }).catch(() => {});
    while (!fs.existsSync(values["kill-when"])) await sleep(50);
    agent.child.kill("SIGKILL");
    await agent.exited;
  }, 60000);
  finish();
}

await check("ChatGPT Codex signs in through the browser", async () => {
  let reply, failure;
  try {
    reply = await connection.request(authenticateMethod, { providerId: "chatgpt_codex" });
  } catch (error) {
    failure = error;
  }
  if (values["expect-failure"]) {
    const text = JSON.stringify(failure ?? reply);
    if (!text.includes(values["expect-failure"])) throw new Error("sign-in did not fail as expected: " + text);
  } else {
    if (failure) throw failure;
    expectEqual(reply.status, { providerId: "chatgpt_codex", isConfigured: true }, "status");
  }
}, 60000);

await checkEndOfInput(agent);
finish();
