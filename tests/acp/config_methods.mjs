// The configuration methods of `nuvex acp` as a desktop client calls them.
// config_methods_e2e_test seeds the settings root beforehand and reads the
// files back afterwards.

import { check, expectEqual, finish, options, startAgent } from "./harness.mjs";

const { record, command } = options();
const agent = startAgent(command, record);
const { connection } = agent;
const method = (name) => `_nuvex/unstable/${name}`;

await check("initialize", async () => {
  expectEqual((await connection.initialize({ protocolVersion: 1, clientCapabilities: {} })).protocolVersion, 1);
});

await check("a secret is read masked", async () => {
  const answer = await connection.request(method("config/read"), { key: "TWENTY_CHARACTERS", isSecret: true });
  expectEqual(answer, { value: "abcde" + "*".repeat(15) });
});

await check("a provider's key is masked even when not asked for as a secret", async () => {
  const answer = await connection.request(method("config/read"), { key: "OPENAI_API_KEY", isSecret: false });
  expectEqual(answer, { value: "sk-ab" + "*".repeat(15) });
});

await check("the default model goes into the default provider's entry", async () => {
  expectEqual(await connection.request(method("config/upsert"), { key: "NUVEX_MODEL", value: "gpt-4o-mini" }), {});
  expectEqual(await connection.request(method("config/read"), { key: "NUVEX_MODEL" }), { value: "gpt-4o-mini" });
});

await check("the whole configuration leaves out secret keys", async () => {
  const { config } = await connection.request(method("config/read-all"), {});
  expectEqual([config.NUVEX_PROVIDER, config.NUVEX_MODEL, "OPENAI_API_KEY" in config], ["openai", "gpt-4o-mini", false]);
});

await check("an extension's environment values are stored as secrets and never listed", async () => {
  const extension = {
    type: "mcp",
    server: { name: "Files", command: "files-server", args: [], env: [{ name: "FILES_TOKEN", value: "tok-1" }] },
  };
  expectEqual(await connection.request(method("config/extensions/add"), { extension, enabled: true }), {});
  const { extensions } = await connection.request(method("config/extensions/list"), {});
  const files = extensions.find((entry) => entry.configKey === "files");
  expectEqual(files?.extension, { ...extension, server: { ...extension.server, env: [] }, envKeys: ["FILES_TOKEN"] });
});

await check("onboarding imports only what the scan offered", async () => {
  const before = await connection.request(method("onboarding/import/apply"), { candidateIds: ["claude_vodever:/etc/hostname"] });
  expectEqual(before.warnings, ["Skipped unknown import candidate: claude_vodever:/etc/hostname"]);
  const { candidates } = await connection.request(method("onboarding/import/scan"), { sources: ["claude_vodever"] });
  expectEqual(candidates.length, 1, "candidates");
  const applied = await connection.request(method("onboarding/import/apply"), { candidateIds: [candidates[0].id] });
  expectEqual([applied.imported.extensions, applied.skipped.extensions], [2, 1], "imported and skipped");
});

await check("end of input ends nuvex acp", async () => {
  const exit = await agent.closeInput(5000);
  expectEqual([exit?.code, exit?.signal], [0, null], "exit");
});
finish();
