// `nuvex acp` as an editor first meets it: authenticate (before and after
// initialize, with any method id), initialize (asked for a newer protocol,
// then again with other capabilities), and the end of its input ends it
// with status 0 within 5 s.

import { check, expectEqual, finish, options, startAgent } from "./harness.mjs";

const { record, version, command } = options();
const agent = startAgent(command, record);
const { connection } = agent;

// What the agent announces, exactly as written: nothing beyond its table.
const expectedCapabilities = {
  loadSession: true,
  promptCapabilities: { image: true, audio: false, embeddedContext: true },
  mcpCapabilities: { http: true, sse: false },
  sessionCapabilities: { list: {}, delete: {}, close: {} },
  _meta: { nuvex: { recipeParameterScopes: {} } },
};
function expectInitializeReply(reply) {
  expectEqual(Object.keys(reply).sort(), ["agentCapabilities", "agentInfo", "authMethods", "protocolVersion"], "keys");
  expectEqual(reply.protocolVersion, 1, "protocolVersion");
  expectEqual(reply.agentCapabilities, expectedCapabilities, "agentCapabilities");
  expectEqual(reply.agentInfo, { name: "nuvex", version }, "agentInfo");
  expectEqual(
    reply.authMethods,
    [
      {
        id: "nuvex-provider",
        name: "Configure Provider",
        description: "Run `nuvex configure` to set up your AI provider and API key",
      },
    ],
    "authMethods",
  );
}

await check("authenticate before initialize", async () => {
  expectEqual(await connection.authenticate({ methodId: "nuvex-provider" }), {}, "reply");
});
await check("initialize asking for protocol 7", async () => {
  const reply = await connection.initialize({
    protocolVersion: 7,
    clientCapabilities: { fs: { readTextFile: true, writeTextFile: false }, terminal: true },
    clientInfo: { name: "acp-e2e", version: "0.0.1" },
  });
  expectInitializeReply(reply);
});
await check("authenticate with a method id nobody announced", async () => {
  expectEqual(await connection.authenticate({ methodId: "no-such-method" }), {}, "reply");
});
await check("a second initialize with other capabilities", async () => {
  const reply = await connection.initialize({
    protocolVersion: 1,
    clientCapabilities: { _meta: { nuvex: { customNotifications: true } } },
    _meta: { "nuvex/useLoginShellPath": true },
  });
  expectInitializeReply(reply);
});
await check("end of input ends nuvex acp with status 0 within 5 s", async () => {
  const exit = await agent.closeInput(5000);
  if (!exit) throw new Error("still running 5 s after the end of its input");
  expectEqual([exit.code, exit.signal], [0, null], "exit");
});
finish();
