// The preference and dictation methods of `nuvex acp` as a desktop client
// calls them. dictation_methods_e2e_test seeds the settings root and the
// speech-to-text fake beforehand and reads the files back afterwards.

import fs from "node:fs";
import path from "node:path";

import { check, expectEqual, expectRequestError, finish, options, startAgent } from "./harness.mjs";

const { record, command } = options();
const agent = startAgent(command, record);
const { connection } = agent;
const method = (name) => `_nuvex/unstable/${name}`;

await check("initialize", async () => {
  expectEqual((await connection.initialize({ protocolVersion: 1, clientCapabilities: {} })).protocolVersion, 1);
});

await check("every preference reads as null until it is set", async () => {
  const { values } = await connection.request(method("preferences/read"), {});
  expectEqual(values, [
    { key: "autoCompactThreshold", value: null },
    { key: "nuvexThinkingEffort", value: null },
    { key: "voiceAutoSubmitPhrases", value: null },
    { key: "voiceDictationProvider", value: null },
    { key: "voiceDictationPreferredMic", value: null },
  ]);
});

await check("a threshold of 0 is refused and the settings file is left as it was", async () => {
  const file = path.join(process.env.NUVEX_PATH_ROOT, "config", "config.yaml");
  const before = fs.readFileSync(file);
  const save = connection.request(method("preferences/save"), { values: [{ key: "autoCompactThreshold", value: 0 }] });
  const error = await expectRequestError(save, -32602);
  expectEqual(error.data, "autoCompactThreshold must be greater than 0 and at most 1");
  expectEqual(fs.readFileSync(file).equals(before), true, "config.yaml unchanged");
});

await check("the dictation providers are described", async () => {
  const { providers } = await connection.request(method("dictation/config"), {});
  expectEqual(Object.keys(providers).sort(), ["elevenlabs", "groq", "model", "openai"]);
  const withKey = Object.entries(providers).filter(([, entry]) => "configKey" in entry);
  expectEqual(withKey.map(([name, entry]) => [name, entry.configKey]).sort(), [
    ["elevenlabs", "ELEVENLABS_API_KEY"],
    ["groq", "GROQ_API_KEY"],
  ]);
  expectEqual(providers.openai.configured, true);
});

await check("a wav recording is transcribed", async () => {
  const audio = Buffer.from("RIFF\u0000\u0000\u0000\u0000WAVEfmt dictation", "latin1").toString("base64");
  const answer = await connection.request(method("dictation/transcribe"), {
    audio,
    mimeType: "audio/wav",
    provider: "openai",
  });
  expectEqual(answer, { text: "hello from the fake" });
});

await check("a threshold of 0.5 is written", async () => {
  const values = [{ key: "autoCompactThreshold", value: 0.5 }];
  expectEqual(await connection.request(method("preferences/save"), { values }), {});
});

await check("end of input ends nuvex acp", async () => {
  const exit = await agent.closeInput(5000);
  expectEqual([exit?.code, exit?.signal], [0, null], "exit");
});
finish();
