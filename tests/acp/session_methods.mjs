// The session methods of `nuvex acp` as a desktop client calls them: a new
// session is renamed, given a project, archived and unarchived, exported and
// imported back, and the copy's extension list is read.
// session_methods_e2e_test reads the session store afterwards.

import { check, expectEqual, expectRequestError, finish, options, startAgent } from "./harness.mjs";

const { record, command } = options();
const agent = startAgent(command, record);
const { connection } = agent;
const method = (name) => `_nuvex/unstable/${name}`;
const cwd = process.cwd();
let sessionId;
let exported;

await check("initialize and a new session", async () => {
  await connection.initialize({ protocolVersion: 1, clientCapabilities: {} });
  sessionId = (await connection.newSession({ cwd, mcpServers: [] })).sessionId;
});

await check("an empty id and a missing session are told apart", async () => {
  const blank = await expectRequestError(connection.request(method("session/info"), { sessionId: "  " }), -32602);
  expectEqual(blank.data, "sessionId cannot be empty");
  const missing = await expectRequestError(connection.request(method("session/info"), { sessionId: "x" }), -32002);
  expectEqual(missing.data, "Session not found: x");
});

await check("rename, project and archive show in the info", async () => {
  expectEqual(await connection.request(method("session/rename"), { sessionId, title: "Release notes" }), {});
  expectEqual(await connection.request(method("session/project/update"), { sessionId, projectId: "p1" }), {});
  expectEqual(await connection.request(method("session/archive"), { sessionId }), {});
  const { session } = await connection.request(method("session/info"), { sessionId });
  expectEqual([session.sessionId, session.title, session._meta.projectId], [sessionId, "Release notes", "p1"]);
  if (typeof session._meta.archivedAt !== "string") throw new Error(`archivedAt: ${session._meta.archivedAt}`);
  expectEqual(await connection.request(method("session/unarchive"), { sessionId }), {});
  const after = await connection.request(method("session/info"), { sessionId });
  expectEqual(after.session._meta.archivedAt, undefined, "archivedAt after unarchive");
});

await check("the JSON export imports as a new session", async () => {
  ({ data: exported } = await connection.request(method("session/export"), { sessionId }));
  expectEqual(JSON.parse(exported).id, sessionId);
  if (!exported.includes('\n  "id"')) throw new Error("the export is not indented with two spaces");
  const imported = await connection.request(method("session/import"), { input: exported });
  if (imported.sessionId === sessionId) throw new Error("the import reused the id");
  expectEqual([imported.title, imported.messageCount], ["Release notes", 0]);
  const { extensions } = await connection.request(method("session/extensions/list"), {
    sessionId: imported.sessionId,
  });
  if (!extensions.some((entry) => entry.extensionKey === "developer"))
    throw new Error(`no developer extension: ${JSON.stringify(extensions)}`);
});

await check("end of input ends nuvex acp", async () => {
  const exit = await agent.closeInput(5000);
  expectEqual([exit?.code, exit?.signal], [0, null], "exit");
});
finish();
