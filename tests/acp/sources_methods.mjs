// A desktop client's source management through `nuvex acp`: listing skills,
// projects, agents and review checks, creating, exporting and importing
// sources, the project scopes and their errors; then the same client library
// over HTTP against `nuvex serve` (the COMMAND's program with "serve"), whose
// extra agent roots are read-only. sources_e2e_test builds the folders:
// SOURCES_PROJECT (the project folder), SOURCES_WORKING_DIR (the first
// working folder of project "web") and SOURCES_EXTRA_ROOT (the extra root).

import { spawn } from "node:child_process";
import path from "node:path";

import { createHttpStream } from "../fixtures/acp_sdk_streams.mjs";
import { acp, check, expectEqual, expectRequestError, finish, options, RecordingClient, startAgent } from "./harness.mjs";

const { record, command } = options();
const agent = startAgent(command, record);
const { connection } = agent;
const project = process.env.SOURCES_PROJECT;
const workingDir = process.env.SOURCES_WORKING_DIR;
const extraRoot = process.env.SOURCES_EXTRA_ROOT;
const method = (name) => `_nuvex/unstable/sources/${name}`;
const names = (sources) => sources.map((s) => s.name);
const atProject = { scope: "projectDir", projectDir: project };

await check("initialize", async () => {
  await connection.initialize({ protocolVersion: 1, clientCapabilities: {} });
});

await check("list without a type: skills and projects by name bytes", async () => {
  const { sources } = await connection.request(method("list"), { projectDir: project });
  expectEqual(names(sources), ["Notes", "alpha", "review", "web", "zeta"], "names");
  expectEqual(
    sources.map((s) => s.type),
    ["project", "skill", "skill", "project", "skill"],
    "types",
  );
});

await check("list agents: the project's over the global one, then the checks", async () => {
  const { sources } = await connection.request(method("list"), { type: "agent", projectDir: project });
  expectEqual(names(sources), ["Reviewer", "helper", "lint"], "names");
  expectEqual([sources[0].global, sources[1].global], [false, true], "global");
  expectEqual(sources[2].properties.kind, "check", "kind");
});

await check("recipes and sub-recipes are not listed", async () => {
  for (const type of ["recipe", "subrecipe"]) {
    const error = await expectRequestError(connection.request(method("list"), { type }), -32602);
    expectEqual(error.data, `Source type '${type}' is not supported for listing.`, type);
  }
});

let created;
await check("create an agent twice: numbered files", async () => {
  const ask = () =>
    connection.request(method("create"), {
      type: "agent",
      name: "Code Reviewer!",
      description: "Reviews",
      content: "Look closely.",
      properties: {},
      target: atProject,
    });
  const first = await ask();
  const second = await ask();
  const folder = path.join(project, ".agents", "agents");
  expectEqual(
    [first.source.path, second.source.path],
    [path.join(folder, "code-reviewer.md"), path.join(folder, "code-reviewer-2.md")],
    "paths",
  );
  created = second.source;
});

await check("export names the file after the slug", async () => {
  const { json, filename } = await connection.request(method("export"), { type: "agent", path: created.path });
  expectEqual(filename, "code-reviewer.agent.json", "filename");
  const doc = JSON.parse(json);
  expectEqual([doc.version, doc.type, doc.name, doc.content], [1, "agent", "Code Reviewer!", "Look closely."], "doc");
});

await check("import a skill whose name is taken", async () => {
  const data = JSON.stringify({ version: 1, type: "skill", name: "review", description: "d", content: "c" });
  const imported = [];
  for (let i = 0; i < 2; i++) {
    const { sources } = await connection.request(method("import"), { data, target: atProject });
    imported.push(...names(sources));
  }
  expectEqual(imported, ["review-imported", "review-imported-2"], "names");
});

await check("a project keeps its slug and its id stands for its first working folder", async () => {
  const { sources } = await connection.request(method("list"), { type: "project" });
  const web = sources.find((s) => s.name === "web");
  const refused = await expectRequestError(
    connection.request(method("update"), {
      type: "project",
      path: web.path,
      name: "shop",
      description: web.description,
      content: web.content,
    }),
    -32602,
  );
  expectEqual(refused.data, 'Project slug cannot be changed (current: "web", requested: "shop")', "slug");

  const create = () =>
    connection.request(method("create"), {
      type: "skill",
      name: "from-web",
      description: "d",
      content: "c",
      properties: {},
      target: { scope: "projectId", projectId: "web" },
    });
  const { source } = await create();
  expectEqual(source.path, path.join(workingDir, ".agents", "skills", "from-web"), "path");

  // Without working folders the id names no place.
  await connection.request(method("update"), {
    type: "project",
    path: web.path,
    name: "web",
    description: web.description,
    content: web.content,
    properties: {},
  });
  const none = await expectRequestError(create(), -32602);
  expectEqual(none.data, 'Project "web" has no working directories configured', "no folders");
});

await check("delete answers the empty object", async () => {
  const answer = await connection.request(method("delete"), { type: "agent", path: created.path });
  expectEqual(answer, {}, "answer");
});

await check("end of input", async () => {
  const exit = await agent.closeInput();
  expectEqual(exit?.code, 0, "exit code");
});

// ---- nuvex serve with an extra, read-only agent root ----------------------

const key = "sources-e2e-key";
const server = spawn(command[0], ["serve", "--port", "0"], {
  env: { ...process.env, ADDITIONAL_AGENT_SOURCE_ROOTS: extraRoot, NUVEX_SERVER__SECRET_KEY: key },
  stdio: ["ignore", "ignore", "pipe"],
});
const endpoint = await new Promise((resolve) => {
  let seen = "";
  const timer = setTimeout(() => resolve(null), 30000);
  server.stderr.on("data", (chunk) => {
    seen += chunk;
    const found = /ACP endpoint: (\S+\/acp)/.exec(seen);
    if (found) {
      clearTimeout(timer);
      resolve(found[1]);
    }
  });
  server.on("exit", () => resolve(null));
});

await check("an agent of an extra root is global and read-only", async () => {
  if (!endpoint) throw new Error("nuvex serve did not announce its endpoint");
  const served = new acp.ClientSideConnection(() => new RecordingClient(), createHttpStream(`${endpoint}?token=${key}`));
  await served.initialize({ protocolVersion: 1, clientCapabilities: {} });
  const { sources } = await served.request(method("list"), { type: "agent" });
  const shared = sources.find((s) => s.name === "shared");
  expectEqual([shared?.global, shared?.writable], [true, false], "flags");
  for (const ask of [
    () => served.request(method("update"), { type: "agent", path: shared.path, name: "shared", description: "", content: "" }),
    () => served.request(method("delete"), { type: "agent", path: shared.path }),
  ]) {
    const error = await expectRequestError(ask(), -32602);
    expectEqual(error.data, "Source is read-only", "refusal");
  }
  const { filename } = await served.request(method("export"), { type: "agent", path: shared.path });
  expectEqual(filename, "shared.agent.json", "export");
});
server.kill("SIGTERM");
finish();
