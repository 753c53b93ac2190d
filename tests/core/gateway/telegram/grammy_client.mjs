// A real Bot API client (the pinned grammy) run against the Telegram fake,
// so that the fake answers the way the service does. Prints one JSON line
// with what it saw; exits non-zero on any failure.
//
//   TELEGRAM_API_ROOT   the fake's base URL
//   TELEGRAM_TOKEN      the bot token
//   NUVEX_NPM_DIR       where the pinned grammy is

import { createRequire } from "node:module";
import path from "node:path";

const require = createRequire(path.join(process.env.NUVEX_NPM_DIR, "package.json"));
const { Bot, InputFile } = require("grammy");

const root = process.env.TELEGRAM_API_ROOT;
const token = process.env.TELEGRAM_TOKEN;
const bot = new Bot(token, { client: { apiRoot: root } });

const me = await bot.api.getMe();
const first = await bot.api.getUpdates({ timeout: 0 });
const next = first.length ? first[first.length - 1].update_id + 1 : 0;
const second = await bot.api.getUpdates({ offset: next, timeout: 1 });
const chat = first[0].message.chat.id;
const sent = await bot.api.sendMessage(chat, "reply from grammy");
const file = await bot.api.getFile(first[0].message.voice.file_id);
const download = await fetch(`${root}/file/bot${token}/${file.file_path}`);
const bytes = Buffer.from(await download.arrayBuffer()).toString();
const doc = await bot.api.sendDocument(chat, new InputFile(Buffer.from("artifact body"), "report.txt"), {
  caption: "the report",
});
let wrongToken = null;
try {
  await new Bot("1:wrong", { client: { apiRoot: root } }).api.getMe();
} catch (e) {
  wrongToken = { code: e.error_code, description: e.description };
}

console.log(
  JSON.stringify({
    username: me.username,
    first: first.map((u) => u.update_id),
    second: second.map((u) => u.update_id),
    sent_text: sent.text,
    file_path: file.file_path,
    bytes,
    document: doc.document.file_name,
    wrong_token: wrongToken,
  }),
);
