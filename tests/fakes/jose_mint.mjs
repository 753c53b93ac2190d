// Tokens minted by the reference JOSE library for the signature checks:
// prints one JSON object with the public key set ("jwks": an RS256 key
// "rsa-1" and an ES256 key "ec-1") and compact tokens over the claims in
// CLAIMS (a JSON object): "good" (RS256, exp in an hour), "good_ec" (ES256),
// "wrong_kid", "bad_signature" (signed by another key under "rsa-1"),
// "expired" (exp ten minutes ago) and "foreign_alg" (an RS256 signature
// whose header says PS256, and one of the EC key's family under the RSA
// key's id: "ec_as_rsa").
import path from "node:path";
import { pathToFileURL } from "node:url";

const jose = await import(
  pathToFileURL(path.join(process.env.NUVEX_NPM_DIR, "node_modules", "jose", "dist", "webapi", "index.js")).href
);

const claims = JSON.parse(process.env.CLAIMS ?? "{}");
const now = Math.floor(Date.now() / 1000);
const rsa = await jose.generateKeyPair("RS256", { extractable: true });
const ec = await jose.generateKeyPair("ES256", { extractable: true });
const other = await jose.generateKeyPair("RS256", { extractable: true });

const publicJwk = async (key, kid, alg) => ({ ...(await jose.exportJWK(key)), kid, alg, use: "sig" });
const sign = (key, header, exp = now + 3600) =>
  new jose.SignJWT({ ...claims, exp }).setProtectedHeader(header).sign(key);

// A PS256 header over an RS256 signature: the library would not sign it, so
// the header is swapped after signing.
const swapHeader = (token, header) => {
  const [, payload, signature] = token.split(".");
  return [Buffer.from(JSON.stringify(header)).toString("base64url"), payload, signature].join(".");
};

const good = await sign(rsa.privateKey, { alg: "RS256", kid: "rsa-1" });
const out = {
  jwks: { keys: [await publicJwk(rsa.publicKey, "rsa-1", "RS256"), await publicJwk(ec.publicKey, "ec-1", "ES256")] },
  good,
  good_ec: await sign(ec.privateKey, { alg: "ES256", kid: "ec-1" }),
  wrong_kid: await sign(rsa.privateKey, { alg: "RS256", kid: "rsa-9" }),
  bad_signature: await sign(other.privateKey, { alg: "RS256", kid: "rsa-1" }),
  expired: await sign(rsa.privateKey, { alg: "RS256", kid: "rsa-1" }, now - 600),
  foreign_alg: swapHeader(good, { alg: "PS256", kid: "rsa-1" }),
  ec_as_rsa: await sign(ec.privateKey, { alg: "ES256", kid: "rsa-1" }),
};
process.stdout.write(JSON.stringify(out));
