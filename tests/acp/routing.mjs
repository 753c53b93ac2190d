// Where `nuvex acp` sends what it is not meant to serve: notifications of
// request methods are dropped without a reply, method names that differ
// from a served one only in case or a trailing space are unknown, params
// that do not read are refused with the reader's message (a product method
// reads them before its handler answers). acp_e2e_test checks afterwards that
// every request got exactly one reply, that each refused product request was
// logged once, and that no session was stored.

import { check, expectEqual, expectRequestError, finish, options, startAgent } from "./harness.mjs";

const { record, command } = options();
const agent = startAgent(command, record);
const { connection } = agent;

await check("initialize", async () => {
  expectEqual((await connection.initialize({ protocolVersion: 1, clientCapabilities: {} })).protocolVersion, 1);
});

await check("notifications named like requests are dropped", async () => {
  await connection.notify("initialize", { protocolVersion: 1, clientCapabilities: {} });
  await connection.notify("session/prompt", { sessionId: "s", prompt: [] });
  await connection.notify("_nuvex/unstable/session/info", { sessionId: "s" });
  // Unreadable params of the one notification it serves drop it too.
  await connection.notify("session/cancel", "x");
  // Still answering, in order, and nothing came back for the notifications.
  expectEqual(await connection.authenticate({ methodId: "x" }), {}, "authenticate after them");
});

await check("names that are no method of the agent's", async () => {
  for (const method of ["session/cancel", "Initialize", "initialize ", "Session/new", "session/new ", "no/such/method"]) {
    const error = await expectRequestError(connection.request(method, { sessionId: "s" }), -32601);
    expectEqual([error.message, error.data], ["Method not found", undefined], `${JSON.stringify(method)} error`);
  }
});

await check("session/new with params that are no object", async () => {
  const error = await expectRequestError(connection.newSession("x"), -32602);
  expectEqual(error.message, "Invalid params", "message");
  expectEqual(Object.keys(error.data ?? {}).sort(), ["error", "json", "phase"], "data keys");
  expectEqual([error.data.json, error.data.phase], ["x", "deserialization"], "data.json and data.phase");
  if (typeof error.data.error !== "string" || error.data.error === "")
    throw new Error(`data.error is no reader message: ${JSON.stringify(error.data.error)}`);
});

await check("a product method reads its params before its handler answers", async () => {
  const method = "_nuvex/unstable/apps/export";
  const error = await expectRequestError(connection.request(method, { name: "s" }), -32002);
  expectEqual(error.data, "App 's' not found", "error");
  // Params that do not read never reach the handler.
  const refused = await expectRequestError(connection.request(method, {}), -32602);
  expectEqual(refused.message, "Invalid params", "message");
  if (typeof refused.data !== "string" || !refused.data.includes("name"))
    throw new Error(`data does not name the missing field: ${JSON.stringify(refused.data)}`);
});

await check("a recipe to save with a wrongly typed nested field", async () => {
  const parameter = { key: 5, input_type: "string", requirement: "required", description: "d" };
  const params = { recipe: { title: "t", description: "d", parameters: [parameter] } };
  const error = await expectRequestError(connection.request("_nuvex/unstable/recipes/save", params), -32602);
  if (typeof error.data !== "string" || !error.data.includes("recipe.parameters[0].key"))
    throw new Error(`data does not name the field's path: ${JSON.stringify(error.data)}`);
});

await check("end of input ends nuvex acp with status 0", async () => {
  const exit = await agent.closeInput(5000);
  if (!exit) throw new Error("still running 5 s after the end of its input");
  expectEqual([exit.code, exit.signal], [0, null], "exit");
});
finish();
