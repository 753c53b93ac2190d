// The reference JavaScript verifier's side of bench/sigstore_compare.sh: the
// same root read once, then each round reads the bundle from its text,
// verifies it under the issuer policy and checks the statement's subject, as
// sigstore_verify_bench does. Prints {"n": .., "mean_us": ..}.
//
//   node sigstore_verify_bench.cjs <npm dir> <trusted_root.json> <bundle.json> <sha256 hex> <issuer> [rounds]
'use strict';
const fs = require('fs');
const path = require('path');

const [npmDir, rootFile, bundleFile, digest, issuer, roundsText = '1000'] = process.argv.slice(2);
const lib = (name) => require(path.join(npmDir, 'node_modules', name));
const { Verifier, toSignedEntity, toTrustMaterial } = lib('@sigstore/verify');
const { bundleFromJSON } = lib('@sigstore/bundle');
const { TrustedRoot } = lib('@sigstore/protobuf-specs');

const rounds = Number(roundsText);
const verifier = new Verifier(toTrustMaterial(TrustedRoot.fromJSON(JSON.parse(fs.readFileSync(rootFile, 'utf8')))));
const text = fs.readFileSync(bundleFile, 'utf8');
const policy = { extensions: { issuer } };

const start = process.hrtime.bigint();
for (let i = 0; i < rounds; i++) {
  const bundle = bundleFromJSON(JSON.parse(text));
  verifier.verify(toSignedEntity(bundle), policy);
  const statement = JSON.parse(bundle.content.dsseEnvelope.payload.toString('utf8'));
  if (!statement.subject.some((s) => s.digest.sha256 === digest)) throw new Error('subject digest');
}
const elapsedUs = Number(process.hrtime.bigint() - start) / 1000;
process.stdout.write(JSON.stringify({ n: rounds, mean_us: elapsedUs / rounds }) + '\n');
