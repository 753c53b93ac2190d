// One whole session of the reference MCP SDK's client with a stdio MCP
// server: connect (initialize), tools/list, one tools/call, close, and wait
// for the server to exit. The run that bench/builtin_servers_compare.sh times.
//
//   node bench/builtin_server_session.mjs [--npm-dir DIR] --tool NAME --arguments JSON -- COMMAND ARGS...

import { parseArgs } from "node:util";

import { sdkLoader } from "./sdk_bench_common.mjs";

const split = process.argv.indexOf("--");
const { values: opts } = parseArgs({
  args: process.argv.slice(2, split),
  options: { "npm-dir": { type: "string" }, tool: { type: "string" }, arguments: { type: "string", default: "{}" } },
});
const command = process.argv.slice(split + 1);
const { load } = sdkLoader(opts["npm-dir"]);
const { Client } = await load("client/index.js");
const { StdioClientTransport } = await load("client/stdio.js");

const transport = new StdioClientTransport({ command: command[0], args: command.slice(1), env: process.env });
const client = new Client({ name: "builtin-servers-bench", version: "1.0.0" }, { capabilities: {} });
await client.connect(transport);
const { tools } = await client.listTools();
if (!tools.some((t) => t.name === opts.tool)) throw new Error(`the server has no tool ${opts.tool}`);
const result = await client.callTool({ name: opts.tool, arguments: JSON.parse(opts.arguments) });
if (result.isError) throw new Error(`${opts.tool} failed: ${JSON.stringify(result.content)}`);
const exited = new Promise((resolve) => transport._process.once("exit", resolve));
await client.close();
await exited;
