// The Telegram side of bench/gateway_e2e.sh: a small Bot API stand-in on
// loopback that answers a held getUpdates the moment a chat message is put
// in, and the driver that times each message from that moment to its answer
// arriving at sendRichMessage/sendMessage; beside it, `nuvex run -t` of the
// same prompt timed from spawn to exit.
//
//   node bench/gateway_e2e.mjs <nuvex> <gateway root> <run root> <model origin> <runs>
import { spawn, spawnSync } from 'node:child_process';
import http from 'node:http';

const [nuvex, gatewayRoot, runRoot, modelOrigin, runsText] = process.argv.slice(2);
const runs = Number(runsText);
const token = '123456:BENCH-' + 'x'.repeat(30);
const chat = 4242;
const prompt = 'hello';

let nextUpdate = 1;
let queued = [];
let heldPoll = null;
let onText = null;

function json(res, body) {
  res.writeHead(200, { 'content-type': 'application/json' });
  res.end(JSON.stringify(body));
}
function answerPoll() {
  if (!heldPoll || queued.length === 0) return;
  const { res, timer } = heldPoll;
  heldPoll = null;
  clearTimeout(timer);
  const batch = queued;
  queued = [];
  json(res, { ok: true, result: batch });
}
function say(text) {
  queued.push({
    update_id: nextUpdate++,
    message: {
      message_id: nextUpdate, date: 0, text,
      from: { id: chat, is_bot: false, first_name: 'Bench' },
      chat: { id: chat, type: 'private', first_name: 'Bench' },
    },
  });
  const sent = process.hrtime.bigint();
  answerPoll();
  return sent;
}
function waitText() {
  return new Promise((resolve) => { onText = resolve; });
}

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    const method = req.url.split('/').pop();
    const params = body ? JSON.parse(body) : {};
    if (method === 'getMe') return json(res, { ok: true, result: { id: 1, is_bot: true, first_name: 'b', username: 'bench_bot' } });
    if (method === 'getUpdates') {
      const offset = params.offset ?? 0;
      queued = queued.filter((u) => u.update_id >= offset);
      heldPoll = { res, timer: setTimeout(() => { heldPoll = null; json(res, { ok: true, result: [] }); }, 25000) };
      return answerPoll();
    }
    if (method === 'sendRichMessage' || method === 'sendMessage') {
      json(res, { ok: true, result: { message_id: 1, date: 0, chat: { id: chat, type: 'private' } } });
      const text = method === 'sendRichMessage' ? params.rich_message.markdown : params.text;
      if (onText) { const f = onText; onText = null; f({ at: process.hrtime.bigint(), text }); }
      return;
    }
    return json(res, { ok: true, result: true });
  });
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}`;

function baseEnv(root) {
  const env = { ...process.env };
  for (const k of ['NUVEX_LOG', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_STATE_HOME']) delete env[k];
  return {
    ...env, NUVEX_PATH_ROOT: root, HOME: `${root}/home`, NUVEX_DISABLE_KEYRING: '1', NUVEX_MODEL_CATALOG_URL: '',
    NUVEX_PROVIDER: 'openai', NUVEX_MODEL: 'gpt-4o', OPENAI_API_KEY: 'bench-key', OPENAI_HOST: modelOrigin,
    NUVEX_MODE: 'auto', NUVEX_TELEMETRY_ENABLED: 'false', NUVEX_DISABLE_SESSION_NAMING: 'true',
  };
}
const gatewayEnv = { ...baseEnv(gatewayRoot), TELEGRAM_BOT_TOKEN: token, TELEGRAM_API_BASE_URL: base };

const gateway = spawn(nuvex, ['gateway', 'start', 'telegram'], { env: gatewayEnv, stdio: ['ignore', 'pipe', 'inherit'] });
await new Promise((resolve) => gateway.stdout.on('data', (d) => { if (String(d).includes('Gateway started')) resolve(); }));
const pair = spawnSync(nuvex, ['gateway', 'pair', 'telegram'], { env: gatewayEnv, encoding: 'utf8' });
const code = /Pairing code: (\S+)/.exec(pair.stdout)[1];
let reply = waitText();
say(code);
if (!(await reply).text.startsWith('Paired!')) throw new Error('pairing failed');

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const gatewayMs = [];
for (let i = 0; i < runs + 1; i++) {
  reply = waitText();
  const sent = say(prompt);
  const { at } = await reply;
  if (i > 0) gatewayMs.push(Number(at - sent) / 1e6);  // the first turn also loads the agent
}
gateway.kill('SIGTERM');
await new Promise((r) => gateway.on('exit', r));
server.close();

const runEnv = baseEnv(runRoot);
const runMs = [];
for (let i = 0; i < runs; i++) {
  const start = process.hrtime.bigint();
  const r = spawnSync(nuvex, ['run', '-t', prompt, '--no-session'], { env: runEnv, stdio: 'ignore' });
  if (r.status !== 0) throw new Error('nuvex run failed');
  runMs.push(Number(process.hrtime.bigint() - start) / 1e6);
}
const g = median(gatewayMs);
const h = median(runMs);
console.log(`chat message -> answer at sendMessage (median of ${runs}): ${g.toFixed(2)} ms`);
console.log(`nuvex run -t ${prompt} (median of ${runs}):              ${h.toFixed(2)} ms`);
console.log(`ratio: ${(g / h).toFixed(2)}x (aim <= 1.25x)`);
