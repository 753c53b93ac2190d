// One prompt turn of `nuvex acp` (approval mode) as an editor sees it: the
// model asks for the shell tool, the editor is asked for permission and
// answers with the option named by PERMISSION_CHOICE, the model answers
// "done". The updates, the permission request and the answer (or the
// error the prompt ended with) are written to RESULT_FILE for the test to
// check. RECIPE_DEEPLINK, when set, starts the session from that recipe.

import fs from "node:fs";
import { RecordingClient, acp, check, finish, options, startAgent } from "./harness.mjs";

const { record, command } = options();

class Editor extends RecordingClient {
  events = [];
  async sessionUpdate(params) {
    this.events.push({ update: params.update });
  }
  async requestPermission(params) {
    this.events.push({ permission: params });
    return { outcome: { outcome: "selected", optionId: process.env.PERMISSION_CHOICE } };
  }
}

const editor = new Editor();
const agent = startAgent(command, record, editor);
const { connection } = agent;
const result = {};

await check("a prompt with one tool call", async () => {
  await connection.initialize({ protocolVersion: 1, clientCapabilities: {} });
  const recipe = process.env.RECIPE_DEEPLINK;
  const session = await connection.newSession({
    cwd: process.cwd(),
    mcpServers: [],
    ...(recipe ? { _meta: { recipeDeeplink: recipe } } : {}),
  });
  // The set-up notifications (usage, commands) are not part of the turn.
  while (editor.events.length < 2) await new Promise((resolve) => setTimeout(resolve, 10));
  editor.events.length = 0;
  try {
    result.answer = await connection.prompt({ sessionId: session.sessionId, prompt: [{ type: "text", text: "run it" }] });
  } catch (error) {
    if (!(error instanceof acp.RequestError)) throw error;
    result.error = { code: error.code, message: error.message, data: error.data };
  }
  result.events = editor.events;
}, 60000);

fs.writeFileSync(process.env.RESULT_FILE, JSON.stringify(result));
await agent.closeInput();
finish();
