// A classic MCP server on streamable HTTP over a Unix-domain socket, for
// the tests of socket-backed extensions: `node unix_socket_mcp.mjs <socket>
// <log> [refuse]`. Each request is appended to <log> as one JSON line
// {"method", "headers"}; with "refuse" every request gets 401 with a
// challenge. One tool, "echo", answers "Echo: " and its "text".
import fs from 'node:fs';
import http from 'node:http';

const [socket, log, mode] = process.argv.slice(2);

function answer(message) {
  const reply = { jsonrpc: '2.0', id: message.id };
  switch (message.method) {
    case 'initialize':
      reply.result = {
        protocolVersion: message.params?.protocolVersion ?? '2025-11-25',
        capabilities: { tools: {} },
        serverInfo: { name: 'unix-socket-fake', version: '1.0.0' },
      };
      break;
    case 'tools/list':
      reply.result = { tools: [{ name: 'echo', inputSchema: { type: 'object' } }] };
      break;
    case 'tools/call':
      reply.result = { content: [{ type: 'text', text: 'Echo: ' + (message.params?.arguments?.text ?? '') }] };
      break;
    default:
      reply.error = { code: -32601, message: 'Method not found' };
  }
  return reply;
}

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (chunk) => { body += chunk; });
  req.on('end', () => {
    fs.appendFileSync(log, JSON.stringify({ method: req.method, headers: req.headers }) + '\n');
    if (mode === 'refuse') {
      res.writeHead(401, { 'www-authenticate': 'Bearer realm="socket"' }).end();
      return;
    }
    if (req.method === 'GET') return res.writeHead(405).end();
    if (req.method === 'DELETE') return res.writeHead(200).end();
    const message = JSON.parse(body);
    if (message.method === 'server/discover') return res.writeHead(400).end('classic only');
    if (message.id === undefined || message.method === undefined) return res.writeHead(202).end();
    const headers = { 'content-type': 'application/json' };
    if (message.method === 'initialize') headers['mcp-session-id'] = 'socket-session';
    res.writeHead(200, headers).end(JSON.stringify(answer(message)));
  });
});

fs.rmSync(socket, { force: true });
server.listen(socket);
