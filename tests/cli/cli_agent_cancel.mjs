// Two prompts of `nuvex acp` on one session: the editor cancels the first
// once its first text has arrived, then sends the second. The stop reasons
// and each prompt's text are written to RESULT_FILE.

import fs from "node:fs";
import { RecordingClient, check, finish, options, startAgent } from "../acp/harness.mjs";

const { record, command } = options();

class Editor extends RecordingClient {
  texts = [];
  async sessionUpdate(params) {
    const update = params.update;
    if (update.sessionUpdate === "agent_message_chunk" && update.content?.type === "text")
      this.texts.push(update.content.text);
  }
}

const editor = new Editor();
const agent = startAgent(command, record, editor);
const { connection } = agent;
const result = {};

await check("a cancelled prompt, then another", async () => {
  await connection.initialize({ protocolVersion: 1, clientCapabilities: {} });
  const session = await connection.newSession({ cwd: process.cwd(), mcpServers: [] });
  const first = connection.prompt({ sessionId: session.sessionId, prompt: [{ type: "text", text: "one" }] });
  while (editor.texts.length === 0) await new Promise((resolve) => setTimeout(resolve, 10));
  await connection.cancel({ sessionId: session.sessionId });
  result.first = (await first).stopReason;
  result.firstText = editor.texts.join("");
  editor.texts.length = 0;
  result.second = (await connection.prompt({ sessionId: session.sessionId, prompt: [{ type: "text", text: "two" }] }))
    .stopReason;
  result.secondText = editor.texts.join("");
}, 60000);

fs.writeFileSync(process.env.RESULT_FILE, JSON.stringify(result));
await agent.closeInput();
finish();
