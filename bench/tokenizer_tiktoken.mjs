// The tiktoken package's WASM o200k_base encoder as the peer figure for our
// tokenizer, and the maker of the corpus both count.
//
//   node bench/tokenizer_tiktoken.mjs --make-corpus FILE [--megabytes 10] [--seed 2026]
//   node bench/tokenizer_tiktoken.mjs --corpus FILE [--repeats 3] [--npm-dir DIR]
//
// The second form prints one JSON object: load_ms (require and get_encoding),
// count (tokens of the corpus, special markers allowed), best_ms of the
// repeats and mb_per_s from it. The package comes from the pinned install of
// scripts/install-deps.sh (--npm-dir, else $NUVEX_NPM_DIR, else its default).

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { parseArgs } from "node:util";

const { values: opts } = parseArgs({
  options: {
    "make-corpus": { type: "string" },
    corpus: { type: "string" },
    megabytes: { type: "string", default: "10" },
    seed: { type: "string", default: "2026" },
    repeats: { type: "string", default: "3" },
    "npm-dir": { type: "string" },
  },
});

function makeCorpus(file, megabytes, seed) {
  let state = seed | 0;
  const random = () => {
    state = (state + 0x6d2b79f5) | 0;
    let t = Math.imul(state ^ (state >>> 15), 1 | state);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const pick = (list) => list[Math.floor(random() * list.length)];
  const int = (n) => Math.floor(random() * n);

  const english = ("the of and to in is that it for was on are as with his they at be this from have or by one had " +
    "not but what all were when we there can an your which their said if do will each about how up out them then " +
    "she many some so these would other into has more her two like him see time could no make than first been its " +
    "who now people my made over did down only way find use may water long little very after words called just " +
    "where most know context window token counting provider session extension agent compaction summary request " +
    "don't it's we'll they're I'm you've Hello World The A In It This That").split(" ");
  const codeLines = [
    "fn main() { let mut v: Vec<u32> = Vec::with_capacity(16); v.push(42); println!(\"{:?}\", v); }",
    "def count_tokens(text: str) -> int:\n    return len(encoder.encode(text, allowed_special=\"all\"))",
    "for (std::size_t i = 0; i < parts.size(); ++i) { if (parts[i].rank < best) best = parts[i].rank; }",
    "const result = await fetch(`https://api.example.com/v1/items?id=${id}&limit=50`);",
    "SELECT id, name, created_at FROM sessions WHERE updated_at > ?1 ORDER BY updated_at DESC LIMIT 100;",
    "{\"role\": \"assistant\", \"content\": [{\"type\": \"text\", \"text\": \"Done.\"}], \"usage\": {\"input\": 1234}}",
    "    if err != nil {\n        return fmt.Errorf(\"open %s: %w\", path, err)\n    }",
    "<div class=\"row\"><span id=\"n-17\">&nbsp;</span></div>",
  ];
  const cjk = ["東京は日本の首都です。", "我爱北京天安门，天安门上太阳升。", "こんにちは、世界！カタカナとひらがな。",
    "안녕하세요, 만나서 반갑습니다.", "人工智能正在改变世界。", "今日はいい天気ですね。"];
  const others = ["Привет, как дела? Всё хорошо.", "Γειά σου Κόσμε, τι κάνεις;", "مرحبا بالعالم، كيف حالك؟",
    "naïve café résumé coöperate façade", "नमस्ते दुनिया, आप कैसे हैं?"];
  const emoji = ["😀", "🎉", "👍🏽", "🔥", "✨", "👨‍👩‍👧‍👦", "🇯🇵", "❤️", "🚀", "🤖"];
  const spaces = ["  ", "    ", "\t", "\n\n", "\n    ", "        ", "\r\n", " \n \n"];

  const target = megabytes * 1024 * 1024;
  const chunks = [];
  let size = 0;
  while (size < target) {
    let chunk;
    const kind = random();
    if (kind < 0.45) {
      const words = [];
      for (let n = 5 + int(30); n > 0; --n) words.push(pick(english));
      chunk = words.join(" ") + pick([". ", ", ", "! ", "? ", ".\n", ";\n"]);
      if (random() < 0.1) chunk = chunk[0].toUpperCase() + chunk.slice(1);
    } else if (kind < 0.65) {
      chunk = pick(codeLines) + "\n";
    } else if (kind < 0.75) {
      chunk = pick(cjk) + (random() < 0.5 ? "\n" : "");
    } else if (kind < 0.8) {
      chunk = pick(others) + " ";
    } else if (kind < 0.85) {
      chunk = "";
      for (let n = 1 + int(6); n > 0; --n) chunk += pick(emoji) + (random() < 0.5 ? " " : "");
    } else if (kind < 0.95) {
      chunk = [int(100000), (random() * 1000).toFixed(3), `${2000 + int(30)}-${1 + int(12)}-${1 + int(28)}`,
        `0x${int(1 << 30).toString(16)}`, `${int(256)}.${int(256)}.${int(256)}.${int(256)}`][int(5)] + " ";
    } else if (kind < 0.999) {
      chunk = pick(spaces);
    } else {
      chunk = " ".repeat(int(200)) + "<|endoftext|>" + "=".repeat(int(100)) + "\n";
    }
    chunks.push(chunk);
    size += Buffer.byteLength(chunk);
  }
  fs.writeFileSync(file, chunks.join(""));
}

if (opts["make-corpus"]) {
  makeCorpus(opts["make-corpus"], Number(opts.megabytes), Number(opts.seed));
} else if (opts.corpus) {
  const bytes = fs.readFileSync(opts.corpus);
  const text = bytes.toString("utf8");
  const npmDir = opts["npm-dir"] ?? process.env.NUVEX_NPM_DIR ??
    path.join(process.env.XDG_CACHE_HOME ?? path.join(os.homedir(), ".cache"), "nuvex-npm");
  const t0 = performance.now();
  const { get_encoding } = createRequire(path.join(npmDir, "node_modules", "x.js"))("tiktoken");
  const enc = get_encoding("o200k_base");
  const loadMs = performance.now() - t0;
  let count = 0;
  let bestMs = Infinity;
  for (let r = Number(opts.repeats); r > 0; --r) {
    const start = performance.now();
    count = enc.encode(text, "all").length;
    bestMs = Math.min(bestMs, performance.now() - start);
  }
  enc.free();
  console.log(JSON.stringify({ load_ms: loadMs, count, best_ms: bestMs, mb_per_s: bytes.length / 1e6 / (bestMs / 1000) }));
} else {
  console.error("usage: node tokenizer_tiktoken.mjs (--make-corpus FILE | --corpus FILE) [options]");
  process.exit(2);
}
