// A desktop client's use of a session's tools through `nuvex acp`: the
// session runs the fake MCP server (FAKE_MCP_SERVER, its script in
// FAKE_MCP_SCRIPT) as the extension "apps"; the client lists its tools, runs
// one for an app, is refused one the model alone may call, reads the app's
// page and a prompt template, and asks for a summary report. acp_e2e_test
// checks the transcript afterwards.

import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { check, expectEqual, expectRequestError, finish, options, startAgent } from "./harness.mjs";

const { record, command } = options();
const agent = startAgent(command, record);
const { connection } = agent;
const cwd = fs.mkdtempSync(path.join(os.tmpdir(), "acp-workspace-"));
const method = (name) => `_nuvex/unstable/${name}`;
let sessionId;

await check("a session with the app's server", async () => {
  await connection.initialize({ protocolVersion: 1, clientCapabilities: {} });
  const env = [{ name: "FAKE_MCP_SCRIPT", value: process.env.FAKE_MCP_SCRIPT }];
  ({ sessionId } = await connection.newSession({
    cwd,
    mcpServers: [{ name: "apps", command: process.env.FAKE_MCP_SERVER, args: [], env }],
  }));
});

await check("tools/list names the app's tools in byte order", async () => {
  const { tools } = await connection.request(method("tools/list"), { sessionId, extensionName: "apps" });
  expectEqual(
    tools.map((t) => [t.name, t.permission]),
    [
      ["apps__Open", null],
      ["apps__hidden", null],
    ],
    "names and levels",
  );
});

await check("tools/call runs the app's tool and refuses the model's", async () => {
  const answer = await connection.request(method("tools/call"), {
    sessionId,
    extensionName: "apps",
    name: "apps__Open",
    arguments: { message: "hi" },
  });
  expectEqual(answer, { content: [{ type: "text", text: "opened" }], isError: false }, "answer");
  const error = await expectRequestError(
    connection.request(method("tools/call"), { sessionId, extensionName: "apps", name: "apps__hidden" }),
    -32602,
  );
  expectEqual(error.data, "tool is not visible to app clients", "data");
});

await check("resources/read gives the app's page", async () => {
  const { result } = await connection.request(method("resources/read"), {
    sessionId,
    extensionName: "apps",
    uri: "ui://apps/open",
  });
  expectEqual(result.contents[0].uri, "ui://apps/open", "uri");
});

await check("apps: the session's page is listed and cached, the Clock stays, imports are named apart", async () => {
  const { apps } = await connection.request(method("apps/list"), { sessionId });
  const open = apps.find((app) => app.uri === "ui://apps/open");
  expectEqual([open?.width, open?.height, open?.resizable], [800, 600, true], "window");
  const cached = await connection.request(method("apps/list"), {});
  expectEqual(cached.apps.some((app) => app.uri === "ui://apps/clock"), true, "clock");
  const refused = await expectRequestError(connection.request(method("apps/delete"), { name: "clock" }), -32602);
  expectEqual(refused.data, "Cannot delete bundled default app 'clock'", "delete clock");
  const { html } = await connection.request(method("apps/export"), { name: "open" });
  const first = await connection.request(method("apps/import"), { html });
  const second = await connection.request(method("apps/import"), { html });
  expectEqual([first.message, second.message],
    ["App 'open_1' imported successfully", "App 'open_2' imported successfully"], "imports");
});

await check("prompt templates and a summary report", async () => {
  const prompt = await connection.request(method("config/prompts/get"), { name: "system.md" });
  expectEqual([prompt.isCustomized, prompt.content === prompt.defaultContent], [false, true], "template");
  const { report } = await connection.request(method("diagnostics/get"), { sessionId });
  expectEqual([report.schemaVersion, report.level, report.session], [1, "summary", null], "report");
});

await check("end of input", async () => {
  const exit = await agent.closeInput();
  expectEqual(exit?.code, 0, "exit code");
});
fs.rmSync(cwd, { recursive: true, force: true });
finish();
