// A loopback stand-in for the realtime voice API, written from its public
// description: POST /v1/live/sessions negotiates a session (the client's SDP
// offer in, an SDP answer and the session id out) and
// /v1/live/sessions/<id>/attach upgrades to the session's sideband
// WebSocket, which carries JSON events.
//
// Environment:
//   PORT                  port on 127.0.0.1 (0: any; the port is printed as
//                         "listening <port>" on standard output)
//   FAKE_LIVE_SCRIPT      path of a JSON file with the script (below)
//   FAKE_LIVE_LOG         path of a file that gets one JSON line per request,
//                         upgrade and received frame
//   FAKE_LIVE_TLS_CERT,
//   FAKE_LIVE_TLS_KEY     PEM files: serve HTTPS/WSS instead
//   NUVEX_NPM_DIR         where the pinned `ws` package is
//
// Script keys (all optional):
//   key              the bearer key every request must carry (default "sk-test")
//   answer           {status, body (JSON) | bodyText, sdpBytes (an answer of
//                    that many bytes), delayMs, location}
//   refuseAttach     the first N upgrades are answered 503
//   holdHandshake    upgrades are accepted at TCP level and never answered
//   onAttach         frames sent once the sideband is open
//   commentary       "ack" (default), "error" or "none": the answer to a
//                    session.*.append naming its event_id
//   beforeAck        frames sent before that answer
//   close            "ack" (default) or "none": the answer to session.close
//   quiet            record no frames (for long runs)
//   echo             send every received text frame back
//   echoTranscript   answer every received event with an input transcript
//                    delta whose client_event_id is its event_id
// A frame is {text: JSON | string}, {binary: JSON}, {ping: true},
// {raw: "text that is no JSON"}, {close: code}, {delayMs: n},
// {awaitReceived: n} (wait until the client has sent n frames),
// {bigBytes: n} (a text frame of n bytes),
// {flood: {bytes, count | ms}} (session.usage.updated events of about
// `bytes` bytes each, `count` of them or for `ms` milliseconds, as fast as
// the client takes them; then a "flooded" record with the number sent) or
// {rawBytes: "hex"} (bytes written as they are, after which the socket is
// held open and read no more: whatever the client sends goes unanswered).
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import path from "node:path";
import { pathToFileURL } from "node:url";

const { WebSocketServer } = await import(
  pathToFileURL(path.join(process.env.NUVEX_NPM_DIR, "node_modules", "ws", "wrapper.mjs")).href
);

const script = process.env.FAKE_LIVE_SCRIPT ? JSON.parse(fs.readFileSync(process.env.FAKE_LIVE_SCRIPT, "utf8")) : {};
const logFile = process.env.FAKE_LIVE_LOG;
const key = script.key ?? "sk-test";
let attachAttempts = 0;
let sessionCounter = 0;

function record(entry) {
  if (logFile) fs.appendFileSync(logFile, JSON.stringify(entry) + "\n");
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function authorized(req) {
  return req.headers.authorization === `Bearer ${key}`;
}

async function negotiate(req, res) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  const body = Buffer.concat(chunks).toString("utf8");
  record({ kind: "post", path: req.url, headers: req.headers, body });
  const answer = script.answer ?? {};
  if (answer.delayMs) await sleep(answer.delayMs);
  if (!authorized(req)) {
    res.writeHead(401, { "content-type": "application/json" });
    res.end(JSON.stringify({ error: { message: "Incorrect API key provided", type: "invalid_request_error" } }));
    return;
  }
  const headers = { "content-type": "application/json" };
  if (answer.location) headers.location = answer.location;
  res.writeHead(answer.status ?? 201, headers);
  if (answer.bodyText !== undefined) return res.end(answer.bodyText);
  sessionCounter += 1;
  const sdp = answer.sdpBytes ? "a".repeat(answer.sdpBytes) : "v=0\r\no=- answer\r\n";
  res.end(JSON.stringify(answer.body ?? { session: { id: `sess_${sessionCounter}` }, transport: { type: "webrtc", sdp } }));
}

// Settles once `ws` has received `count` frames, or has closed.
function framesReceived(ws, count) {
  return new Promise((resolve) => {
    const check = () => {
      if (ws.readyState !== ws.OPEN || ws.framesReceived >= count) {
        ws.off("message", check);
        ws.off("close", check);
        resolve();
      }
    };
    ws.on("message", check);
    ws.on("close", check);
    check();
  });
}

async function sendFrames(ws, frames) {
  for (const frame of frames ?? []) {
    if (ws.readyState !== ws.OPEN) return;
    if (frame.delayMs) await sleep(frame.delayMs);
    else if (frame.awaitReceived !== undefined) await framesReceived(ws, frame.awaitReceived);
    else if (frame.text !== undefined)
      ws.send(typeof frame.text === "string" ? frame.text : JSON.stringify(frame.text), { binary: false });
    else if (frame.binary !== undefined) ws.send(Buffer.from(JSON.stringify(frame.binary)), { binary: true });
    else if (frame.ping) ws.ping();
    else if (frame.raw !== undefined) ws.send(frame.raw, { binary: false });
    else if (frame.bigBytes) ws.send(JSON.stringify("x".repeat(frame.bigBytes - 2)), { binary: false });
    else if (frame.close !== undefined) ws.close(frame.close);
    else if (frame.flood) await flood(ws, frame.flood);
    else if (frame.rawBytes !== undefined) {
      const socket = ws._socket;
      socket.removeAllListeners("data");
      socket.pause();
      socket.write(Buffer.from(frame.rawBytes, "hex"));
      return;
    }
  }
}

// Sends only while the socket's own buffer is small, so that the client's
// reading sets the pace and the fake holds little itself.
async function flood(ws, { bytes, count, ms }) {
  const pad = "x".repeat(Math.max(0, bytes - 80));
  const end = ms !== undefined ? Date.now() + ms : Infinity;
  let sent = 0;
  while (ws.readyState === ws.OPEN && (count === undefined || sent < count) && Date.now() < end) {
    if (ws.bufferedAmount > 1 << 20) {
      await new Promise((resolve) => {
        const done = () => {
          ws._socket.off("drain", done);
          ws.off("close", done);
          resolve();
        };
        ws._socket.once("drain", done);
        ws.once("close", done);
      });
      continue;
    }
    ws.send(JSON.stringify({ type: "session.usage.updated", event_id: `usage_${sent}`, usage: { pad } }));
    sent += 1;
  }
  record({ kind: "flooded", sent });
}

const tls = process.env.FAKE_LIVE_TLS_CERT
  ? { cert: fs.readFileSync(process.env.FAKE_LIVE_TLS_CERT), key: fs.readFileSync(process.env.FAKE_LIVE_TLS_KEY) }
  : null;
const handler = (req, res) => {
  if (req.method === "POST" && req.url === "/v1/live/sessions") {
    negotiate(req, res).catch((e) => {
      res.writeHead(500);
      res.end(String(e));
    });
    return;
  }
  res.writeHead(404);
  res.end();
};
const server = tls ? https.createServer(tls, handler) : http.createServer(handler);
const wss = new WebSocketServer({ noServer: true, maxPayload: 64 * 1024 * 1024 });

server.on("upgrade", (req, socket, head) => {
  attachAttempts += 1;
  record({ kind: "attach", path: req.url, headers: req.headers, attempt: attachAttempts });
  if (script.holdHandshake) return;
  const match = /^\/v1\/live\/sessions\/([^/]+)\/attach$/.exec(req.url);
  if (!match || !authorized(req) || attachAttempts <= (script.refuseAttach ?? 0)) {
    socket.end("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    ws.framesReceived = 0;
    ws.on("message", (data, isBinary) => {
      ws.framesReceived += 1;
      const text = data.toString("utf8");
      let event = null;
      try {
        event = JSON.parse(text);
      } catch {}
      if (!script.quiet) record({ kind: "frame", binary: isBinary, text, event });
      if (script.echo) ws.send(text);
      if (script.echoTranscript && event)
        ws.send(JSON.stringify({
          type: "session.input_transcript.delta",
          event_id: "srv",
          client_event_id: event.event_id,
          delta: "hi",
          start_ms: 0,
          end_ms: 1,
        }));
      if (!event || typeof event.type !== "string") return;
      if (/^session\.(commentary|instructions|thinking)\.append$/.test(event.type)) {
        const mode = script.commentary ?? "ack";
        sendFrames(ws, script.beforeAck).then(() => {
          if (mode === "ack")
            ws.send(JSON.stringify({
              type: event.type.replace(/append$/, "appended"),
              event_id: `srv_${Date.now()}`,
              client_event_id: event.event_id,
              start_ms: 0,
              end_ms: 0,
            }));
          else if (mode === "error")
            ws.send(JSON.stringify({
              type: "error",
              event_id: `srv_${Date.now()}`,
              error: { type: "invalid_request_error", code: "refused", message: "refused", client_event_id: event.event_id },
            }));
        });
      } else if (event.type === "session.close" && (script.close ?? "ack") === "ack") {
        ws.send(JSON.stringify({
          type: "session.closed",
          event_id: `srv_${Date.now()}`,
          client_event_id: event.event_id,
          reason: "client_requested",
          session: { id: match[1] },
          usage: {},
        }));
      }
    });
    sendFrames(ws, script.onAttach);
  });
});

server.listen(Number(process.env.PORT ?? 0), "127.0.0.1", () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
