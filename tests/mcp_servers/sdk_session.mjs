// One session of the reference MCP SDK's client (Client on
// StdioClientTransport) with a server started as a child process: connects,
// sends the requests of REQUESTS_FILE in order (a JSON array of {method,
// params}; tool calls and listings checked as hosts check them) and writes
// to RESULT_FILE what the server said: its initialisation answer, then per
// request {result} or {error: {code, message}}. Then closes its end and
// notes how the server exited.
//
//   node sdk_session.mjs -- COMMAND ARGS...
//
// The SDK is loaded from the pinned install in NUVEX_NPM_DIR.

import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const sdkDir = path.join(process.env.NUVEX_NPM_DIR, "node_modules", "@modelcontextprotocol", "sdk");
const load = (file) => import(pathToFileURL(path.join(sdkDir, "dist", "esm", file)).href);
const { Client } = await load("client/index.js");
const { StdioClientTransport } = await load("client/stdio.js");
const { ResultSchema } = await load("types.js");

const command = process.argv.slice(process.argv.indexOf("--") + 1);
const requests = JSON.parse(fs.readFileSync(process.env.REQUESTS_FILE, "utf8"));

// The whole environment: the SDK would pass on only a few variables.
const transport = new StdioClientTransport({
  command: command[0],
  args: command.slice(1),
  env: process.env,
  stderr: "inherit",
});
const client = new Client({ name: "sdk-session", version: "1.0.0" }, { capabilities: {} });
await client.connect(transport);
const result = {
  serverInfo: client.getServerVersion(),
  capabilities: client.getServerCapabilities(),
  instructions: client.getInstructions() ?? null,
  answers: [],
};
// Tool calls and listings go through the client's own calls, as a host's
// do: they hold the answer to the protocol's result schema.
const send = (request) => {
  if (request.method === "tools/call") return client.callTool(request.params);
  if (request.method === "tools/list") return client.listTools(request.params);
  return client.request(request, ResultSchema);
};
for (const request of requests) {
  try {
    result.answers.push({ result: await send(request) });
  } catch (e) {
    result.answers.push({ error: { code: e.code, message: e.message.replace(/^MCP error -?\d+: /, "") } });
  }
}
const exited = new Promise((resolve) => transport._process.once("exit", (code, signal) => resolve({ code, signal })));
await client.close();
result.exit = await exited;
fs.writeFileSync(process.env.RESULT_FILE, JSON.stringify(result));
