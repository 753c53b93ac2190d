// Verifies a service-account assertion with the reference JOSE library and
// prints {"header": ..., "payload": ...}, or exits 1 with the library's
// reason.
//
//   node gcp_jwt_reference.mjs <npm dir> <public key PEM file> <jwt> <issuer> <audience>
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [npmDir, keyFile, jwt, issuer, audience] = process.argv.slice(2);
const jose = await import(pathToFileURL(path.join(npmDir, 'node_modules/jose/dist/webapi/index.js')).href);
try {
  const key = await jose.importSPKI(fs.readFileSync(keyFile, 'utf8'), 'RS256');
  const { payload, protectedHeader } = await jose.jwtVerify(jwt, key, {
    algorithms: ['RS256'],
    issuer,
    audience,
    subject: issuer,
    typ: 'JWT',
    maxTokenAge: '1h',
  });
  process.stdout.write(JSON.stringify({ header: protectedHeader, payload }));
} catch (e) {
  process.stderr.write(`${e.code ?? ''} ${e.message}\n`);
  process.exit(1);
}
