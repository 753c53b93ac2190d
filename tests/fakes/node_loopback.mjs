// Preloaded with `node --import` into the npm MCP servers the tests run as
// peers: a server that listens on a bare port (every interface) is bound to
// 127.0.0.1 instead, so tests never open a port beyond the machine.
//
// With NODE_LOOPBACK_REQUEST_LOG set, every HTTP request is appended to that
// file as one JSON line when its answer ends (a server event stream: when it
// closes): {"method", "path", "session" (the request's mcp-session-id or
// null), "status", "issued" (the answer's mcp-session-id or null)}.
import fs from 'node:fs';
import net from 'node:net';

const log = process.env.NODE_LOOPBACK_REQUEST_LOG;
const listen = net.Server.prototype.listen;

function record(server) {
  if (!log || typeof server.on !== 'function') return;
  server.on('request', (req, res) => {
    const done = () => {
      const line = {
        method: req.method,
        path: req.url,
        session: req.headers['mcp-session-id'] ?? null,
        status: res.statusCode,
        issued: res.getHeader('mcp-session-id') ?? null,
      };
      fs.appendFileSync(log, JSON.stringify(line) + '\n');
    };
    res.once('finish', done);
    res.once('close', () => { if (!res.writableFinished) done(); });
  });
}

net.Server.prototype.listen = function (...args) {
  record(this);
  const [first] = args;
  const barePort = typeof first === 'number' || (typeof first === 'string' && /^\d+$/.test(first));
  if (barePort && typeof args[1] !== 'string') {
    return listen.call(this, Number(first), '127.0.0.1', ...args.slice(1));
  }
  if (first && typeof first === 'object' && first.path === undefined && first.host === undefined) {
    return listen.call(this, { ...first, host: '127.0.0.1' }, ...args.slice(1));
  }
  return listen.apply(this, args);
};
