// The protocol library's example HTTP/WebSocket agent (its
// dist/examples/http-server.js) bound to 127.0.0.1, for
// bench/serve_ws_compare.sh. The example listens on every interface and
// exports nothing, so its small start-up is repeated here with the same
// agent: one durable map entry per session (prompts, which the benchmark
// never sends, left out). The example answers no `session/list`; the copy
// lists its map, a page of 50 like nuvex's, so both servers get the same
// calls.
//
//   node bench/acp_sdk_server.mjs [--npm-dir DIR] [--port 0]
//
// Prints "listening <port>" once it accepts connections.

import { createServer } from "node:http";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { parseArgs } from "node:util";

const { values: opts } = parseArgs({
  options: { "npm-dir": { type: "string" }, port: { type: "string", default: "0" } },
});
const npmDir =
  opts["npm-dir"] ??
  process.env.NUVEX_NPM_DIR ??
  path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), ".cache"), "nuvex-npm");
const modules = path.join(npmDir, "node_modules");
const load = (file) => import(pathToFileURL(path.join(modules, file)).href);
const acp = await load("@agentclientprotocol/sdk/dist/acp.js");
const { createNodeHttpHandler, createNodeWebSocketUpgradeHandler } = await load(
  "@agentclientprotocol/sdk/dist/node-adapter.js",
);
const { AcpServer } = await load("@agentclientprotocol/sdk/dist/server.js");
const wsModule = await load("ws/index.js");
const WebSocketServer = wsModule.WebSocketServer ?? wsModule.default.Server;

const durableSessions = new Map();
const kPageSize = 50;

const agent = acp
  .agent({ name: "http-example-agent" })
  .onRequest(acp.methods.agent.initialize, () => ({
    protocolVersion: acp.PROTOCOL_VERSION,
    agentCapabilities: { loadSession: true },
  }))
  .onRequest(acp.methods.agent.session.new, (ctx) => {
    const sessionId = crypto.randomUUID();
    durableSessions.set(sessionId, { cwd: ctx.params.cwd, history: [] });
    return { sessionId };
  })
  .onRequest(acp.methods.agent.session.list, () => {
    const sessions = [];
    for (const [sessionId, session] of durableSessions) {
      if (sessions.length === kPageSize) break;
      sessions.push({ sessionId, cwd: session.cwd });
    }
    return { sessions };
  })
  .onRequest(acp.methods.agent.session.load, async (ctx) => {
    const session = durableSessions.get(ctx.params.sessionId);
    if (!session) throw new Error(`Session ${ctx.params.sessionId} not found`);
    for (const update of session.history) await ctx.client.notify(acp.methods.client.session.update, update);
    return {};
  })
  .onRequest(acp.methods.agent.authenticate, () => ({}))
  .onNotification(acp.methods.agent.session.cancel, () => {});

const acpServer = new AcpServer({ agent });
const acpHttpHandler = createNodeHttpHandler(acpServer);
const webSocketServer = new WebSocketServer({ noServer: true, maxPayload: 16 * 1024 * 1024 });
const acpWebSocketUpgradeHandler = createNodeWebSocketUpgradeHandler(acpServer, webSocketServer);
const isAcpPath = (url) => new URL(url ?? "/", "http://127.0.0.1").pathname === "/acp";

const httpServer = createServer((req, res) => {
  if (!isAcpPath(req.url)) {
    res.writeHead(404, { "Content-Type": "text/plain" });
    res.end("Not Found");
    return;
  }
  acpHttpHandler(req, res);
});
httpServer.on("upgrade", (req, socket, head) => {
  if (!isAcpPath(req.url)) {
    socket.destroy();
    return;
  }
  acpWebSocketUpgradeHandler(req, socket, head);
});
httpServer.listen(Number(opts.port), "127.0.0.1", () => {
  console.log(`listening ${httpServer.address().port}`);
});
process.on("SIGTERM", () => process.exit(0));
