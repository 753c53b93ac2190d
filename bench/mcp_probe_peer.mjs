// The peer figure for `nuvex mcp-probe`: the reference MCP SDK's Client on
// StdioClientTransport starts the same server, lists its tools, prompts and
// resources (one page each, as the probe does), prints the same document
// {"results": [...]} and exits. It announces what our client announces
// (roots and elicitation), so the server does the same work for both.
//
//   node bench/mcp_probe_peer.mjs --server PATH/server-everything/dist/index.js [--npm-dir DIR]
//
// The SDK is loaded from the pinned install of scripts/install-deps.sh
// (--npm-dir, else $NUVEX_NPM_DIR, else the script's default folder).

import { parseArgs } from "node:util";

import { sdkLoader } from "./sdk_bench_common.mjs";

const { values: opts } = parseArgs({
  options: { server: { type: "string" }, "npm-dir": { type: "string" } },
});
if (!opts.server) {
  console.error("usage: node mcp_probe_peer.mjs --server PATH_TO_server-everything/dist/index.js [--npm-dir DIR]");
  process.exit(2);
}
const { load } = sdkLoader(opts["npm-dir"]);
const { Client } = await load("client/index.js");
const { StdioClientTransport } = await load("client/stdio.js");
const { ListRootsRequestSchema } = await load("types.js");

const transport = new StdioClientTransport({ command: "node", args: [opts.server, "stdio"], stderr: "ignore" });
const client = new Client({ name: "mcp-probe-peer", version: "1.0.0" }, { capabilities: { roots: {}, elicitation: {} } });
client.setRequestHandler(ListRootsRequestSchema, async () => ({ roots: [{ uri: `file://${process.cwd()}` }] }));
await client.connect(transport);
const results = [
  { action: "listTools", result: await client.listTools() },
  { action: "listPrompts", result: (await client.listPrompts()).prompts },
  { action: "listResources", result: await client.listResources() },
];
// Out as soon as the document is written: the SDK's close() gives the server
// seconds to leave before it signals it, which would time the SDK's patience
// rather than its work. The server ends by itself once its input closes.
process.stdout.write(JSON.stringify({ results }, null, 2) + "\n", () => process.exit(0));
