// Any agent: initialize, authenticate, one session, then the end of its
// input ends it with status 0. Run against the library's own example agent,
// it shows that the harness connects, records and sees the exit.

import os from "node:os";

import { acp, check, expectEqual, finish, options, startAgent } from "./harness.mjs";

const { record, command } = options();
const agent = startAgent(command, record);
const { connection } = agent;

await check("initialize", async () => {
  const reply = await connection.initialize({ protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: {} });
  expectEqual(reply.protocolVersion, acp.PROTOCOL_VERSION, "protocolVersion");
});
await check("authenticate", async () => {
  expectEqual(await connection.authenticate({ methodId: "any" }), {}, "authenticate reply");
});
await check("session/new", async () => {
  const reply = await connection.newSession({ cwd: os.tmpdir(), mcpServers: [] });
  if (typeof reply.sessionId !== "string" || reply.sessionId === "") throw new Error("no session id");
});
await check("end of input ends the agent with status 0", async () => {
  const exit = await agent.closeInput();
  if (!exit) throw new Error("still running 5 s after the end of its input");
  expectEqual([exit.code, exit.signal], [0, null], "exit");
});
finish();
