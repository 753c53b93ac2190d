// Changes over a settings file the user mistyped, or whose extensions section
// is a list, as an editor sends them to `nuvex acp`: each is answered with an
// error naming the file, the second time as the first. CONFIG_CASE says
// which file config_methods_e2e_test seeded ("typo" or "list"); the test
// reads the file back afterwards.

import { check, expectEqual, expectRequestError, finish, options, startAgent } from "./harness.mjs";

const { record, command } = options();
const agent = startAgent(command, record);
const { connection } = agent;
const method = (name) => `_nuvex/unstable/${name}`;
const typo = process.env.CONFIG_CASE === "typo";

const refused = async (name, params, words) => {
  for (const attempt of [1, 2]) {
    const error = await expectRequestError(connection.request(method(name), params), -32603);
    if (typeof error.data !== "string" || !error.data.includes(words))
      throw new Error(`attempt ${attempt}: expected data naming ${words}, got ${JSON.stringify(error.data)}`);
  }
};

await check("initialize", async () => {
  expectEqual((await connection.initialize({ protocolVersion: 1, clientCapabilities: {} })).protocolVersion, 1);
});

await check("adding an extension is refused", async () => {
  const params = { extension: { type: "builtin", name: "developer" }, enabled: true };
  await refused("config/extensions/add", params, typo ? "config.yaml\" does not parse" : "the extensions setting of");
});

await check(typo ? "a setting is refused" : "a setting still changes", async () => {
  const params = { key: "NUVEX_MAX_TURNS", value: 41 };
  if (typo) await refused("config/upsert", params, "config.yaml\" does not parse");
  else expectEqual(await connection.request(method("config/upsert"), params), {});
});

await check("end of input ends nuvex acp", async () => {
  const exit = await agent.closeInput(5000);
  expectEqual([exit?.code, exit?.signal], [0, null], "exit");
});
finish();
