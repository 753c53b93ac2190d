// `nuvex acp` answering through a local agent program (the fake of
// tests/fakes/fake_cli_agent.cpp), as an editor drives it. SCENARIO picks:
//   turns   - a new session and two prompts ("hi", then "again");
//   resume  - session SESSION_ID loaded and prompted once ("third");
//   cancel  - a prompt cancelled once the program has started a grandchild.
// What the scenario learns (session id, stop reasons) goes to RESULT_FILE.

import fs from "node:fs";
import path from "node:path";
import { RecordingClient, check, finish, options, startAgent } from "./harness.mjs";

const { record, command } = options();
const agent = startAgent(command, record, new RecordingClient());
const { connection } = agent;
const result = {};
const text = (t) => [{ type: "text", text: t }];

// The fake's record of its first run once `ready` holds for it.
async function firstRun(ready) {
  const file = path.join(process.env.FAKE_CLI_LOG_DIR, "0.json");
  for (;;) {
    try {
      const run = JSON.parse(fs.readFileSync(file, "utf8"));
      if (ready(run)) return run;
    } catch {
      // not written yet, or caught mid-rename
    }
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

await check(`scenario ${process.env.SCENARIO}`, async () => {
  await connection.initialize({ protocolVersion: 1, clientCapabilities: {} });
  const cwd = process.cwd();
  switch (process.env.SCENARIO) {
    case "turns": {
      const session = await connection.newSession({ cwd, mcpServers: [] });
      result.sessionId = session.sessionId;
      result.first = (await connection.prompt({ sessionId: session.sessionId, prompt: text("hi") })).stopReason;
      result.second = (await connection.prompt({ sessionId: session.sessionId, prompt: text("again") })).stopReason;
      break;
    }
    case "resume": {
      const sessionId = process.env.SESSION_ID;
      await connection.loadSession({ sessionId, cwd, mcpServers: [] });
      result.third = (await connection.prompt({ sessionId, prompt: text("third") })).stopReason;
      break;
    }
    case "cancel": {
      const session = await connection.newSession({ cwd, mcpServers: [] });
      const answer = connection.prompt({ sessionId: session.sessionId, prompt: text("hi") });
      await firstRun((run) => run.grandchildren.length > 0);
      await connection.cancel({ sessionId: session.sessionId });
      result.stopReason = (await answer).stopReason;
      break;
    }
  }
}, 60000);

fs.writeFileSync(process.env.RESULT_FILE, JSON.stringify(result));
await agent.closeInput();
finish();
