// A speech-to-text service on loopback for bench/dictation_compare.sh: every
// POST body is read to its end and counted, and the answer is a
// transcription naming the byte count. Prints its port, then serves until
// killed.
//
//   node bench/stt_fake.mjs

import http from "node:http";

const server = http.createServer((req, res) => {
  let bytes = 0;
  req.on("data", (chunk) => {
    bytes += chunk.length;
  });
  req.on("end", () => {
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify({ text: `received ${bytes} bytes` }));
  });
});
server.listen(0, "127.0.0.1", () => console.log(server.address().port));
