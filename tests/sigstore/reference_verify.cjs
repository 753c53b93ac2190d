// Verifies every bundle of a forged corpus with the reference JavaScript
// verifier and prints one JSON object: {"<file>": {"accept": bool, "why": text}}.
// The verifier checks certificates, logs, timestamps, the signature and the
// signer; the statement's predicate type and subject digest are checked here,
// as the verifier leaves them to its callers.
//
//   node reference_verify.cjs <npm dir> <corpus dir> [<corpus file, default corpus.json>]
'use strict';
const fs = require('fs');
const path = require('path');

const [npmDir, corpusDir, corpusFile = 'corpus.json'] = process.argv.slice(2);
const lib = (name) => require(path.join(npmDir, 'node_modules', name));
const { Verifier, toSignedEntity, toTrustMaterial } = lib('@sigstore/verify');
const { bundleFromJSON } = lib('@sigstore/bundle');
const { TrustedRoot } = lib('@sigstore/protobuf-specs');

const read = (file) => JSON.parse(fs.readFileSync(path.join(corpusDir, file), 'utf8'));
const corpus = read(corpusFile);
const root = TrustedRoot.fromJSON(read('trusted_root.json'));
const verifier = new Verifier(toTrustMaterial(root));
const escape = (s) => s.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
const policy = {
  subjectAlternativeName: new RegExp('^' + escape(corpus.identity) + '$'),
  extensions: { issuer: corpus.issuer },
};

const results = {};
for (const { file } of corpus.bundles) {
  try {
    const bundle = bundleFromJSON(read(file));
    verifier.verify(toSignedEntity(bundle), policy);
    const envelope = bundle.content.dsseEnvelope;
    if (envelope.payloadType !== 'application/vnd.in-toto+json') throw new Error('payload type');
    const statement = JSON.parse(envelope.payload.toString('utf8'));
    if (statement.predicateType !== 'https://slsa.dev/provenance/v1') throw new Error('predicate type');
    const subjects = Array.isArray(statement.subject) ? statement.subject : [];
    if (!subjects.some((s) => s && s.digest && String(s.digest.sha256).toLowerCase() === corpus.digest))
      throw new Error('subject digest');
    results[file] = { accept: true, why: '' };
  } catch (e) {
    results[file] = { accept: false, why: `${e.code || ''} ${e.message}`.trim() };
  }
}
process.stdout.write(JSON.stringify(results));
