// One prompt of `nuvex acp --with-builtin ...` as an editor sends it: a new
// session, one prompt, the end of the input. The model the agent talks to
// records which tools it was offered.

import { check, finish, options, startAgent } from "../acp/harness.mjs";

const { record, command } = options();
const agent = startAgent(command, record);
const { connection } = agent;

await check("a prompt in a new session", async () => {
  await connection.initialize({ protocolVersion: 1, clientCapabilities: {} });
  const session = await connection.newSession({ cwd: process.cwd(), mcpServers: [] });
  await connection.prompt({ sessionId: session.sessionId, prompt: [{ type: "text", text: "hi" }] });
}, 60000);

await agent.closeInput();
finish();
