// The provider list, the defaults and the custom providers through
// `nuvex acp`, as a desktop client drives them. providers_e2e_test
// compares the listed providers with the registry and checks the files
// afterwards; the ids listed first are printed as one JSON line.

import { check, expectEqual, expectRequestError, finish, options, startAgent } from "./harness.mjs";

const { record, command } = options();
const agent = startAgent(command, record);
const { connection } = agent;
const call = (method, params) => connection.request(`_nuvex/unstable/${method}`, params);

await check("initialize", async () => {
  await connection.initialize({ protocolVersion: 1, clientCapabilities: {} });
});

await check("refused defaults", async () => {
  for (const [providerId, data] of [
    ["  ", "providerId cannot be empty"],
    ["x", "Unknown provider: x"],
    ["anthropic", "Provider is not configured: anthropic"],
  ]) {
    const error = await expectRequestError(call("defaults/save", { providerId }), -32602);
    expectEqual([error.message, error.data], ["Invalid params", data], `${providerId} refusal`);
  }
  expectEqual(await call("defaults/read", {}), { providerId: null, modelId: null }, "defaults after refusals");
});

await check("every registered provider is listed", async () => {
  const { entries } = await call("providers/list", {});
  console.log(JSON.stringify({ listed: entries.map((entry) => entry.providerId) }));
});

await check("a custom provider becomes the default and goes again", async () => {
  const created = await call("providers/custom/create", {
    engine: "openai",
    displayName: "E2E Box",
    apiUrl: "http://127.0.0.1:9/v1",
    apiKey: "sk-e2e-key",
    models: ["m1"],
    requiresAuth: true,
    toolshim: false,
  });
  const id = created.providerId;
  expectEqual(id, "custom_e2e_box", "new id");
  expectEqual(created.status, { providerId: id, isConfigured: true }, "status");
  const listed = await call("providers/list", { providerIds: [id] });
  expectEqual(listed.entries.map((entry) => [entry.providerId, entry.configured]), [[id, true]], "listed");

  expectEqual(await call("defaults/save", { providerId: ` ${id} `, modelId: "m1" }), { providerId: id, modelId: "m1" });
  expectEqual(await call("defaults/read", {}), { providerId: id, modelId: "m1" }, "defaults");
  const active = await expectRequestError(call("providers/custom/delete", { providerId: id }), -32602);
  expectEqual(active.data, `Cannot delete active provider: ${id}`, "active refusal");

  expectEqual(await call("defaults/clear", {}), { providerId: null, modelId: null }, "clear");
  expectEqual(await call("providers/custom/delete", { providerId: id }), {
    providerId: id,
    refresh: { started: [], skipped: [] },
  });
  expectEqual((await call("providers/list", { providerIds: [id] })).entries, [], "listed after delete");
});

await agent.closeInput();
finish();
