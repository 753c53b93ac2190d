// A provider set up from a desktop client over `nuvex acp`: its settings
// saved, read back masked, its status asked, its model list refreshed twice
// while the first refresh is still fetching (the loopback models endpoint
// holds its first answer until RELEASE_FILE exists), refreshed again once
// that job is over, and its settings deleted. Every answer is written to
// RESULT_FILE for the test to check.

import fs from "node:fs";
import { check, finish, options, startAgent } from "./harness.mjs";

const { record, command } = options();
const agent = startAgent(command, record);
const { connection } = agent;
const call = (name, params) => connection.extMethod(`_nuvex/unstable/${name}`, params);
const result = {};

await check("a provider's settings and model list", async () => {
  await connection.initialize({ protocolVersion: 1, clientCapabilities: {} });
  result.save = await call("providers/config/save", {
    providerId: "openai",
    fields: [
      { key: "OPENAI_API_KEY", value: "sk-abcdefgh" },
      { key: "OPENAI_HOST", value: process.env.MODELS_HOST },
    ],
  });
  result.read = await call("providers/config/read", { providerId: "openai" });
  result.status = await call("providers/config/status", { providerIds: ["openai", "anthropic"] });
  result.whileRunning = await call("providers/inventory/refresh", { providerIds: ["openai"] });
  fs.writeFileSync(process.env.RELEASE_FILE, "");
  // Skipped while the first job runs, started once it is over.
  for (;;) {
    result.after = await call("providers/inventory/refresh", { providerIds: ["openai"] });
    if (result.after.started.length > 0) break;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  result.delete = await call("providers/config/delete", { providerId: "openai" });
}, 60000);

fs.writeFileSync(process.env.RESULT_FILE, JSON.stringify(result));
await agent.closeInput();
finish();
