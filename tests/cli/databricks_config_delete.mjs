// Deletes the "databricks" provider's configuration over `nuvex acp`, which
// runs its cleanup and so forgets the stored workspace sign-ins. The answer
// is written to RESULT_FILE for the test to check.

import fs from "node:fs";
import { check, finish, options, startAgent } from "../acp/harness.mjs";

const { record, command } = options();
const agent = startAgent(command, record);
const { connection } = agent;
let result = null;

await check("the databricks configuration deleted", async () => {
  await connection.initialize({ protocolVersion: 1, clientCapabilities: {} });
  result = await connection.extMethod("_nuvex/unstable/providers/config/delete", { providerId: "databricks" });
}, 30000);

fs.writeFileSync(process.env.RESULT_FILE, JSON.stringify(result));
await agent.closeInput();
finish();
