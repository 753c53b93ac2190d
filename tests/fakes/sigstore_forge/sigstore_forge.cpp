// Writes a Sigstore trusted root of its own (a CA chain, a log with an ECDSA
// key and one with an Ed25519 key, a CT log and a timestamp authority) and,
// for one artifact digest and one signer identity, bundles that verify
// against it and bundles each spoiled in one way, with corpus.json naming
// what each should give. Everything is made afresh on every run.
//
//   sigstore_forge <out-dir> --digest <sha256 hex> [--host URL] [--repository owner/name]
//                  [--workflow release.yml] [--issuer URL] [--ref refs/heads/main]

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/ct.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nlohmann::json;  // std::map objects: keys come out sorted, as canonical JSON wants

[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }
void check(bool ok, const char* what) {
  if (!ok) die(what);
}

std::string b64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string sha256(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

EVP_PKEY* ec_key() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  check(k, "EC key");
  return k;
}
EVP_PKEY* ed_key() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  check(k, "Ed25519 key");
  return k;
}

std::string spki(EVP_PKEY* k) {
  unsigned char* out = nullptr;
  const int n = i2d_PUBKEY(k, &out);
  check(n > 0, "public key DER");
  std::string s(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return s;
}

std::string der(X509* c) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(c, &out);
  check(n > 0, "certificate DER");
  std::string s(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return s;
}

std::string pem(X509* c) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, c);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return s;
}

std::string sign(EVP_PKEY* k, std::string_view data) {
  const EVP_MD* md = EVP_PKEY_get_base_id(k) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  check(EVP_DigestSignInit(ctx, nullptr, md, nullptr, k) == 1, "sign init");
  check(EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1,
        "sign size");
  std::string sig(len, '\0');
  check(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1,
        "sign");
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

std::string flip(std::string s) {
  s[s.size() / 2] = static_cast<char>(s[s.size() / 2] ^ 0x5a);
  return s;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void add_raw_ext(X509* cert, const char* oid, std::string_view value) {
  ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
  ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, os);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(os);
  ASN1_OBJECT_free(obj);
}

std::string der_utf8(std::string_view s) {
  ASN1_UTF8STRING* u = ASN1_UTF8STRING_new();
  ASN1_STRING_set(u, s.data(), static_cast<int>(s.size()));
  unsigned char* out = nullptr;
  const int n = i2d_ASN1_UTF8STRING(u, &out);
  std::string r(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  ASN1_UTF8STRING_free(u);
  return r;
}

std::string der_octets(std::string_view s) {
  ASN1_OCTET_STRING* o = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(o, reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  unsigned char* out = nullptr;
  const int n = i2d_ASN1_OCTET_STRING(o, &out);
  std::string r(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  ASN1_OCTET_STRING_free(o);
  return r;
}

X509* new_cert(const std::string& cn, EVP_PKEY* key, std::time_t not_before, std::time_t not_after) {
  X509* c = X509_new();
  X509_set_version(c, 2);
  unsigned char serial[12];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  X509_time_adj_ex(X509_getm_notBefore(c), 0, 0, &not_before);
  X509_time_adj_ex(X509_getm_notAfter(c), 0, 0, &not_after);
  if (!cn.empty()) {
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("nuvex-test"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  }
  X509_set_pubkey(c, key);
  return c;
}

struct Ca {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

Ca make_ca(const std::string& cn, const Ca* parent, std::time_t now, bool tsa_leaf = false) {
  Ca ca;
  ca.key = ec_key();
  ca.cert = new_cert(cn, ca.key, now - 86400, now + 86400 * 3650);
  X509* issuer = parent ? parent->cert : ca.cert;
  X509_set_issuer_name(ca.cert, X509_get_subject_name(issuer));
  add_ext(ca.cert, issuer, NID_subject_key_identifier, "hash");
  add_ext(ca.cert, issuer, NID_authority_key_identifier, "keyid:always");
  if (tsa_leaf) {
    add_ext(ca.cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(ca.cert, issuer, NID_key_usage, "critical,digitalSignature");
    add_ext(ca.cert, issuer, NID_ext_key_usage, "critical,timeStamping");
  } else {
    add_ext(ca.cert, issuer, NID_basic_constraints,
            parent ? "critical,CA:TRUE,pathlen:0" : "critical,CA:TRUE,pathlen:1");
    add_ext(ca.cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  check(X509_sign(ca.cert, parent ? parent->key : ca.key, EVP_sha256()) > 0, "CA sign");
  return ca;
}

void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

struct Leaf {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

struct Root {
  std::time_t now = 0;
  Ca ca_root, ca_mid, other_root, other_mid, tsa_root, tsa;
  EVP_PKEY* rekor_ec = nullptr;
  EVP_PKEY* rekor_ed = nullptr;
  EVP_PKEY* ctlog = nullptr;
};

// A Fulcio-style leaf: no subject, the identity in a critical SAN, the
// issuer in both of its extensions, and an SCT from the CT log over the
// certificate as it was without it.
Leaf make_leaf(const Root& r, const Ca& issuer, const std::string& identity, const std::string& oidc_issuer,
               std::time_t not_before, std::time_t not_after, bool bad_sct) {
  Leaf leaf;
  leaf.key = ec_key();
  leaf.cert = new_cert("", leaf.key, not_before, not_after);
  X509_set_issuer_name(leaf.cert, X509_get_subject_name(issuer.cert));
  add_ext(leaf.cert, issuer.cert, NID_key_usage, "critical,digitalSignature");
  add_ext(leaf.cert, issuer.cert, NID_ext_key_usage, "codeSigning");
  add_ext(leaf.cert, issuer.cert, NID_subject_key_identifier, "hash");
  add_ext(leaf.cert, issuer.cert, NID_authority_key_identifier, "keyid:always");
  add_ext(leaf.cert, issuer.cert, NID_subject_alt_name, ("critical,URI:" + identity).c_str());
  add_raw_ext(leaf.cert, "1.3.6.1.4.1.57264.1.1", oidc_issuer);
  add_raw_ext(leaf.cert, "1.3.6.1.4.1.57264.1.8", der_utf8(oidc_issuer));
  check(X509_sign(leaf.cert, issuer.key, EVP_sha256()) > 0, "leaf sign");

  unsigned char* tbs_out = nullptr;
  const int tbs_len = i2d_re_X509_tbs(leaf.cert, &tbs_out);
  const std::string tbs(reinterpret_cast<char*>(tbs_out), static_cast<std::size_t>(tbs_len));
  OPENSSL_free(tbs_out);
  const std::uint64_t ms = static_cast<std::uint64_t>(not_before + 1) * 1000;
  std::string signed_data;
  signed_data.push_back(0);
  signed_data.push_back(0);
  put_be(signed_data, ms, 8);
  put_be(signed_data, 1, 2);
  signed_data += sha256(spki(X509_get0_pubkey(issuer.cert)));
  put_be(signed_data, tbs.size(), 3);
  signed_data += tbs;
  put_be(signed_data, 0, 2);
  std::string sig = sign(r.ctlog, signed_data);
  if (bad_sct) sig = flip(sig);
  std::string sct;
  sct.push_back(0);
  sct += sha256(spki(r.ctlog));
  put_be(sct, ms, 8);
  put_be(sct, 0, 2);
  sct.push_back(4);  // sha256
  sct.push_back(3);  // ecdsa
  put_be(sct, sig.size(), 2);
  sct += sig;
  std::string list;
  put_be(list, sct.size() + 2, 2);
  put_be(list, sct.size(), 2);
  list += sct;
  add_raw_ext(leaf.cert, "1.3.6.1.4.1.11129.2.4.2", der_octets(list));
  check(X509_sign(leaf.cert, issuer.key, EVP_sha256()) > 0, "leaf re-sign");
  return leaf;
}

// ---- Merkle tree (RFC 6962) ----

std::string leaf_hash(std::string_view d) { return sha256(std::string(1, '\0') + std::string(d)); }
std::string node(const std::string& l, const std::string& r) { return sha256("\x01" + l + r); }
std::size_t split_point(std::size_t n) {
  std::size_t k = 1;
  while (k * 2 < n) k *= 2;
  return k;
}
std::string mth(const std::vector<std::string>& leaves, std::size_t lo, std::size_t hi) {
  if (hi - lo == 1) return leaf_hash(leaves[lo]);
  const std::size_t k = split_point(hi - lo);
  return node(mth(leaves, lo, lo + k), mth(leaves, lo + k, hi));
}
void audit_path(const std::vector<std::string>& leaves, std::size_t m, std::size_t lo, std::size_t hi,
                std::vector<std::string>& out) {
  if (hi - lo == 1) return;
  const std::size_t k = split_point(hi - lo);
  if (m < k) {
    audit_path(leaves, m, lo, lo + k, out);
    out.push_back(mth(leaves, lo + k, hi));
  } else {
    audit_path(leaves, m - k, lo + k, hi, out);
    out.push_back(mth(leaves, lo, lo + k));
  }
}

// The SHA-256 of the DER key; for an Ed25519 log, whose checkpoints are
// signed notes, the note's key id over its origin (the URL's host).
std::string log_id_of(EVP_PKEY* key, const std::string& url) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) return sha256(spki(key));
  std::string raw(32, '\0');
  std::size_t len = raw.size();
  EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &len);
  return sha256(url.substr(url.find("://") + 3) + "\n\x01" + raw);
}

struct Spec {
  int version = 1;
  std::string identity;
  std::string issuer;
  std::string digest;
  std::string predicate_type = "https://slsa.dev/provenance/v1";
  bool unknown_ca = false;
  bool expired = false;
  bool bad_sct = false;
  bool bad_set = false;
  bool bad_proof = false;
  bool bad_signature = false;
  bool bad_body = false;
  bool bad_timestamp = false;
};

std::string timestamp_response(const Root& r, const std::string& data, bool bad) {
  TS_REQ* req = TS_REQ_new();
  TS_REQ_set_version(req, 1);
  TS_MSG_IMPRINT* imprint = TS_MSG_IMPRINT_new();
  X509_ALGOR* alg = X509_ALGOR_new();
  X509_ALGOR_set0(alg, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
  TS_MSG_IMPRINT_set_algo(imprint, alg);
  const std::string digest = sha256(bad ? flip(data) : data);
  TS_MSG_IMPRINT_set_msg(imprint, reinterpret_cast<unsigned char*>(const_cast<char*>(digest.data())),
                         static_cast<int>(digest.size()));
  TS_REQ_set_msg_imprint(req, imprint);
  TS_REQ_set_cert_req(req, 1);
  BIO* req_bio = BIO_new(BIO_s_mem());
  i2d_TS_REQ_bio(req_bio, req);

  TS_RESP_CTX* ctx = TS_RESP_CTX_new();
  TS_RESP_CTX_set_signer_cert(ctx, r.tsa.cert);
  TS_RESP_CTX_set_signer_key(ctx, r.tsa.key);
  ASN1_OBJECT* policy = OBJ_txt2obj("1.3.6.1.4.1.57264.99.1", 1);
  TS_RESP_CTX_set_def_policy(ctx, policy);
  TS_RESP_CTX_add_md(ctx, EVP_sha256());
  TS_RESP_CTX_set_signer_digest(ctx, EVP_sha256());
  TS_RESP_CTX_set_ess_cert_id_digest(ctx, EVP_sha256());
  TS_RESP* resp = TS_RESP_create_response(ctx, req_bio);
  check(resp, "timestamp response");
  unsigned char* out = nullptr;
  const int n = i2d_TS_RESP(resp, &out);
  std::string result(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  TS_RESP_free(resp);
  TS_RESP_CTX_free(ctx);
  ASN1_OBJECT_free(policy);
  BIO_free(req_bio);
  TS_MSG_IMPRINT_free(imprint);
  X509_ALGOR_free(alg);
  TS_REQ_free(req);
  return result;
}

json make_bundle(const Root& r, const Spec& s) {
  const std::time_t signed_at = r.now - 120;
  const std::time_t nb = s.expired ? r.now - 3000 : r.now - 600;
  const std::time_t na = s.expired ? r.now - 2000 : r.now + 600;
  const Ca& issuer = s.unknown_ca ? r.other_mid : r.ca_mid;
  Leaf leaf = make_leaf(r, issuer, s.identity, s.issuer, nb, na, s.bad_sct);

  const json statement = {
      {"_type", "https://in-toto.io/Statement/v1"},
      {"subject",
       json::array({{{"name", "nuvex-x86_64-unknown-linux-gnu.tar.bz2"}, {"digest", {{"sha256", s.digest}}}}})},
      {"predicateType", s.predicate_type},
      {"predicate",
       {{"buildDefinition", {{"buildType", "https://actions.github.io/buildtypes/workflow/v1"}}},
        {"runDetails", {{"builder", {{"id", s.identity}}}}}}}};
  const std::string payload = statement.dump();
  const std::string payload_type = "application/vnd.in-toto+json";
  const std::string pae = "DSSEv1 " + std::to_string(payload_type.size()) + " " + payload_type + " " +
                          std::to_string(payload.size()) + " " + payload;
  const std::string sig = sign(leaf.key, pae);
  const std::string envelope_sig = s.bad_signature ? flip(sig) : sig;
  const std::string body_sig = s.bad_body ? flip(sig) : envelope_sig;
  const json envelope = {{"payload", b64(payload)},
                         {"payloadType", payload_type},
                         {"signatures", json::array({{{"sig", b64(envelope_sig)}, {"keyid", ""}}})}};

  json body;
  if (s.version == 1) {
    body = {{"apiVersion", "0.0.1"},
            {"kind", "dsse"},
            {"spec",
             {{"envelopeHash", {{"algorithm", "sha256"}, {"value", hex(sha256(envelope.dump()))}}},
              {"payloadHash", {{"algorithm", "sha256"}, {"value", hex(sha256(payload))}}},
              {"signatures", json::array({{{"signature", b64(body_sig)}, {"verifier", b64(pem(leaf.cert))}}})}}}};
  } else if (s.version == 2) {
    body = {{"apiVersion", "0.0.2"},
            {"kind", "intoto"},
            {"spec",
             {{"content",
               {{"envelope",
                 {{"payloadType", payload_type},
                  {"signatures", json::array({{{"publicKey", b64(pem(leaf.cert))}, {"sig", b64(b64(body_sig))}}})}}},
                {"hash", {{"algorithm", "sha256"}, {"value", hex(sha256(envelope.dump()))}}},
                {"payloadHash", {{"algorithm", "sha256"}, {"value", hex(sha256(payload))}}}}}}}};
  } else {
    body = {{"apiVersion", "0.0.2"},
            {"kind", "dsse"},
            {"spec",
             {{"dsseV002",
               {{"payloadHash", {{"algorithm", "SHA2_256"}, {"digest", b64(sha256(payload))}}},
                {"signatures", json::array({{{"content", b64(body_sig)},
                                             {"verifier",
                                              {{"keyDetails", "PKIX_ECDSA_P256_SHA_256"},
                                               {"x509Certificate", {{"rawBytes", b64(der(leaf.cert))}}}}}}})}}}}}};
  }
  const std::string canonical_body = body.dump();
  EVP_PKEY* log_key = s.version == 3 ? r.rekor_ed : r.rekor_ec;
  const std::string log_id =
      log_id_of(log_key, s.version == 3 ? "https://log2.test.nuvex" : "https://rekor.test.nuvex");
  const std::int64_t log_index = 5;
  const std::int64_t integrated = s.version == 3 ? 0 : signed_at;

  json entry = {{"logIndex", std::to_string(log_index)},
                {"logId", {{"keyId", b64(log_id)}}},
                {"kindVersion", {{"kind", body["kind"]}, {"version", body["apiVersion"]}}},
                {"integratedTime", std::to_string(integrated)},
                {"canonicalizedBody", b64(canonical_body)}};
  if (s.version <= 2) {
    const std::string set_payload = json{
        {"body", b64(canonical_body)},
        {"integratedTime", integrated},
        {"logID", hex(log_id)},
        {"logIndex", log_index}}.dump();
    std::string set = sign(log_key, set_payload);
    if (s.bad_set) set = flip(set);
    entry["inclusionPromise"] = {{"signedEntryTimestamp", b64(set)}};
  }
  if (s.version >= 2) {
    std::vector<std::string> leaves;
    for (int i = 0; i < 7; ++i) leaves.push_back("other entry " + std::to_string(i));
    leaves[log_index] = canonical_body;
    const std::string root_hash = mth(leaves, 0, leaves.size());
    std::vector<std::string> path;
    audit_path(leaves, log_index, 0, leaves.size(), path);
    if (s.bad_proof) path[1] = flip(path[1]);
    const std::string name = s.version == 3 ? "log2.test.nuvex" : "rekor.test.nuvex";
    const std::string note = name + " - 42\n" + std::to_string(leaves.size()) + "\n" + b64(root_hash) + "\n";
    const std::string note_sig = log_id.substr(0, 4) + sign(log_key, note);
    const std::string checkpoint = note + "\n\xE2\x80\x94 " + name + " " + b64(note_sig) + "\n";
    json hashes = json::array();
    for (const auto& h : path) hashes.push_back(b64(h));
    entry["inclusionProof"] = {{"logIndex", std::to_string(log_index)},
                               {"rootHash", b64(root_hash)},
                               {"treeSize", std::to_string(leaves.size())},
                               {"hashes", hashes},
                               {"checkpoint", {{"envelope", checkpoint}}}};
  }

  json material;
  if (s.version <= 2) {
    material["x509CertificateChain"] = {
        {"certificates", json::array({{{"rawBytes", b64(der(leaf.cert))}}, {{"rawBytes", b64(der(issuer.cert))}}})}};
  } else {
    material["certificate"] = {{"rawBytes", b64(der(leaf.cert))}};
  }
  material["tlogEntries"] = json::array({entry});
  if (s.version == 3)
    material["timestampVerificationData"] = {
        {"rfc3161Timestamps", json::array({{{"signedTimestamp", b64(timestamp_response(r, sig, s.bad_timestamp))}}})}};
  else material["timestampVerificationData"] = json::object();

  const char* media = s.version == 1   ? "application/vnd.dev.sigstore.bundle+json;version=0.1"
                      : s.version == 2 ? "application/vnd.dev.sigstore.bundle+json;version=0.2"
                                       : "application/vnd.dev.sigstore.bundle.v0.3+json";
  X509_free(leaf.cert);
  EVP_PKEY_free(leaf.key);
  return {{"mediaType", media}, {"verificationMaterial", material}, {"dsseEnvelope", envelope}};
}

std::string rfc3339(std::time_t t) {
  char buf[32];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

json log_json(const std::string& url, EVP_PKEY* key, const char* details, std::time_t start) {
  return {
      {"baseUrl", url},
      {"hashAlgorithm", "SHA2_256"},
      {"publicKey", {{"rawBytes", b64(spki(key))}, {"keyDetails", details}, {"validFor", {{"start", rfc3339(start)}}}}},
      {"logId", {{"keyId", b64(log_id_of(key, url))}}}};
}

json authority_json(const std::string& uri, std::vector<X509*> chain, std::time_t start) {
  json certs = json::array();
  for (X509* c : chain) certs.push_back({{"rawBytes", b64(der(c))}});
  return {{"subject", {{"organization", "nuvex-test"}, {"commonName", uri}}},
          {"uri", uri},
          {"certChain", {{"certificates", certs}}},
          {"validFor", {{"start", rfc3339(start)}}}};
}

void write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) die("cannot write " + p.string());
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 2)
    die("usage: sigstore_forge <out-dir> --digest <hex> [--host URL] [--repository owner/name] "
        "[--workflow file] [--issuer URL] [--ref ref]");
  const std::filesystem::path out = argv[1];
  std::map<std::string, std::string> opt = {
      {"--host", "https://github.com"}, {"--repository", "nuvex-dev/nuvex"},
      {"--workflow", "release.yml"},    {"--issuer", "https://token.actions.githubusercontent.com"},
      {"--ref", "refs/heads/main"},     {"--digest", ""}};
  for (int i = 2; i + 1 < argc; i += 2) {
    if (!opt.contains(argv[i])) die(std::string("unknown option ") + argv[i]);
    opt[argv[i]] = argv[i + 1];
  }
  if (opt["--digest"].size() != 64) die("--digest needs 64 hex digits");
  std::filesystem::create_directories(out);

  Root r;
  r.now = std::time(nullptr);
  r.ca_root = make_ca("nuvex-test-root", nullptr, r.now);
  r.ca_mid = make_ca("nuvex-test-intermediate", &r.ca_root, r.now);
  r.other_root = make_ca("nuvex-other-root", nullptr, r.now);
  r.other_mid = make_ca("nuvex-other-intermediate", &r.other_root, r.now);
  r.tsa_root = make_ca("nuvex-test-tsa-root", nullptr, r.now);
  r.tsa = make_ca("nuvex-test-tsa", &r.tsa_root, r.now, true);
  r.rekor_ec = ec_key();
  r.rekor_ed = ed_key();
  r.ctlog = ec_key();

  const std::time_t start = r.now - 86400;
  const json root = {
      {"mediaType", "application/vnd.dev.sigstore.trustedroot+json;version=0.1"},
      {"tlogs", json::array({log_json("https://rekor.test.nuvex", r.rekor_ec, "PKIX_ECDSA_P256_SHA_256", start),
                             log_json("https://log2.test.nuvex", r.rekor_ed, "PKIX_ED25519", start)})},
      {"certificateAuthorities",
       json::array({authority_json("https://fulcio.test.nuvex", {r.ca_mid.cert, r.ca_root.cert}, start)})},
      {"ctlogs", json::array({log_json("https://ctfe.test.nuvex", r.ctlog, "PKIX_ECDSA_P256_SHA_256", start)})},
      {"timestampAuthorities",
       json::array({authority_json("https://tsa.test.nuvex", {r.tsa.cert, r.tsa_root.cert}, start)})}};
  write(out / "trusted_root.json", root.dump(2));

  const std::string base = opt["--host"] + "/" + opt["--repository"] + "/.github/workflows/";
  const std::string identity = base + opt["--workflow"] + "@" + opt["--ref"];
  const std::string name = opt["--repository"].substr(opt["--repository"].find('/') + 1);

  Spec valid;
  valid.identity = identity;
  valid.issuer = opt["--issuer"];
  valid.digest = opt["--digest"];

  struct Item {
    std::string file;
    Spec spec;
    const char* check;  // null: verifies
  };
  std::vector<Item> items;
  auto add = [&](std::string file, const char* check, auto change) {
    Spec s = valid;
    change(s);
    items.push_back({std::move(file), s, check});
  };
  add("v0.1.json", nullptr, [](Spec&) {});
  add("v0.2.json", nullptr, [](Spec& s) { s.version = 2; });
  add("v0.3.json", nullptr, [](Spec& s) { s.version = 3; });
  add("digest.json", "subject_digest", [](Spec& s) { s.digest = std::string(64, '0'); });
  add("issuer.json", "issuer", [](Spec& s) { s.issuer = "https://token.example.invalid"; });
  add("canary.json", "identity", [&](Spec& s) { s.identity = base + "canary.yml@" + opt["--ref"]; });
  add("other-repository.json", "identity", [&](Spec& s) {
    s.identity =
        opt["--host"] + "/someone-else/" + name + "/.github/workflows/" + opt["--workflow"] + "@" + opt["--ref"];
  });
  add("expired.json", "certificate_time", [](Spec& s) { s.expired = true; });
  add("bad-set.json", "tlog", [](Spec& s) { s.bad_set = true; });
  add("bad-proof.json", "tlog", [](Spec& s) {
    s.version = 3;
    s.bad_proof = true;
  });
  add("bad-sct.json", "sct", [](Spec& s) { s.bad_sct = true; });
  add("bad-signature.json", "signature", [](Spec& s) { s.bad_signature = true; });
  add("bad-body.json", "tlog_body", [](Spec& s) { s.bad_body = true; });
  add("bad-timestamp.json", "timestamp", [](Spec& s) {
    s.version = 3;
    s.bad_timestamp = true;
  });
  add("unknown-ca.json", "certificate_chain", [](Spec& s) { s.unknown_ca = true; });
  add("predicate-type.json", "statement", [](Spec& s) { s.predicate_type = "https://slsa.dev/provenance/v0.2"; });

  json corpus = {
      {"identity", identity}, {"issuer", valid.issuer}, {"digest", valid.digest}, {"bundles", json::array()}};
  for (const auto& item : items) {
    write(out / item.file, make_bundle(r, item.spec).dump(2));
    corpus["bundles"].push_back(
        {{"file", item.file}, {"accept", item.check == nullptr}, {"check", item.check ? json(item.check) : json()}});
  }
  write(out / "corpus.json", corpus.dump(2));
  for (const Ca* ca : {&r.ca_root, &r.ca_mid, &r.other_root, &r.other_mid, &r.tsa_root, &r.tsa}) {
    X509_free(ca->cert);
    EVP_PKEY_free(ca->key);
  }
  for (EVP_PKEY* k : {r.rekor_ec, r.rekor_ed, r.ctlog}) EVP_PKEY_free(k);
  return 0;
} catch (const std::exception& e) {
  std::cerr << "sigstore_forge: " << e.what() << "\n";
  return 1;
}
