// The loopback services of bench/telemetry_e2e.sh: an OpenTelemetry collector
// that answers 200 to POST /v1/traces, /v1/metrics and /v1/logs, and a
// tracing-service ingestion endpoint that answers POST /api/public/ingestion
// with 207 and one success per event of the batch. Every request is counted
// by path in the file named by its argument (one path per line). Prints its
// port, then serves until killed.
//
//   node bench/telemetry_fake.mjs <count file>

import fs from "node:fs";
import http from "node:http";

const countFile = process.argv[2];
const otlp = new Set(["/v1/traces", "/v1/metrics", "/v1/logs"]);

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on("data", (chunk) => chunks.push(chunk));
  req.on("end", () => {
    if (countFile) fs.appendFileSync(countFile, `${req.url}\n`);
    if (req.method === "POST" && otlp.has(req.url)) {
      res.writeHead(200, { "content-type": req.headers["content-type"] ?? "application/x-protobuf" });
      res.end();
    } else if (req.method === "POST" && req.url === "/api/public/ingestion") {
      let ids = [];
      try {
        ids = JSON.parse(Buffer.concat(chunks).toString()).batch.map((event) => event.id);
      } catch {
        // A body that is no batch gets an empty reply.
      }
      res.writeHead(207, { "content-type": "application/json" });
      res.end(JSON.stringify({ successes: ids.map((id) => ({ id, status: 201 })), errors: [] }));
    } else {
      res.writeHead(404);
      res.end();
    }
  });
});
server.listen(0, "127.0.0.1", () => console.log(server.address().port));
