// A desktop client's view of projects through `nuvex acp`: a session opened
// on project "web" sends one prompt (the test reads the system prompt the
// loopback model received), and the prompt box's "@" completions are asked
// for a folder, for a session started from a stored recipe with
// sub-recipes, and with neither. The working folder is PROJECT_CWD.

import { check, expectEqual, expectRequestError, finish, options, startAgent } from "./harness.mjs";

const { record, command } = options();
const agent = startAgent(command, record);
const { connection } = agent;
const cwd = process.env.PROJECT_CWD;
const mentions = (params) => connection.request("_nuvex/unstable/agent-mentions/list", params);
const shape = (agents) => agents.map((a) => [a.mention, a.sourceType, a.description]);

await check("a prompt in a session of project web", async () => {
  await connection.initialize({ protocolVersion: 1, clientCapabilities: {} });
  const { sessionId } = await connection.newSession({ cwd, mcpServers: [], _meta: { projectId: "web" } });
  const answer = await connection.prompt({ sessionId, prompt: [{ type: "text", text: "hi" }] });
  expectEqual(answer.stopReason, "end_turn", "stop reason");
}, 60000);

await check("mentions of a folder: the recipes found on disk, then the non-empty project, never a skill", async () => {
  const { agents } = await mentions({ cwd });
  expectEqual(shape(agents), [["@mentions", "recipe", "d"], ["@helper", "recipe", "h"], ["@web", "project", "The shop front"]],
    "mentions");
  expectEqual(agents[2].sourcePath?.endsWith("/projects/web.md"), true, `path ${agents[2].sourcePath}`);
});

await check("mentions of a recipe's session: its sub-recipes first, then the recipes on disk and the project", async () => {
  const { recipes } = await connection.request("_nuvex/unstable/recipes/list", {});
  const stored = recipes.find((r) => r.recipe.title === "Mentions");
  if (!stored) throw new Error(`no stored recipe in ${JSON.stringify(recipes)}`);
  const { sessionId } = await connection.newSession({ cwd, mcpServers: [], _meta: { recipeId: stored.id } });
  const { agents } = await mentions({ sessionId });
  // The sub-recipe takes its name first; the disk's recipe of that name is not listed again.
  expectEqual(shape(agents),
    [["@helper", "subrecipe", "Helps"], ["@mentions", "recipe", "d"], ["@web", "project", "The shop front"]], "mentions");
});

await check("mentions with neither a folder nor a session", async () => {
  for (const params of [{}, { cwd: "  ", sessionId: " " }]) {
    const error = await expectRequestError(mentions(params), -32602);
    expectEqual(error.data, "Either cwd or sessionId is required", `data for ${JSON.stringify(params)}`);
  }
});

await check("end of input", async () => {
  const exit = await agent.closeInput();
  expectEqual(exit?.code, 0, "exit code");
});
finish();
