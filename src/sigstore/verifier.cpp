#include "sigstore/verify.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/ct.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "sigstore/json_fields.hpp"
#include "sigstore/material.hpp"

namespace nuvex::sigstore {

namespace jf = json_fields;

std::string_view check_name(Check check) {
  switch (check) {
    case Check::bundle: return "Bundle";
    case Check::certificate_chain: return "Certificate chain";
    case Check::certificate_time: return "Certificate validity";
    case Check::sct: return "Certificate transparency";
    case Check::signature: return "Signature";
    case Check::tlog: return "Transparency log";
    case Check::tlog_body: return "Transparency log entry";
    case Check::timestamp: return "Timestamp";
    case Check::statement: return "Statement";
    case Check::subject_digest: return "Subject digest";
    case Check::issuer: return "Issuer";
    case Check::identity: return "Identity";
  }
  return "Unknown";
}

std::optional<Check> failed_check(const base::Error& error) {
  if (const auto* f = error.find<VerifyFailure>()) return f->check;
  return std::nullopt;
}

namespace {

constexpr std::string_view kInTotoPayloadType = "application/vnd.in-toto+json";
constexpr const char* kOidIssuerV1 = "1.3.6.1.4.1.57264.1.1";
constexpr const char* kOidIssuerV2 = "1.3.6.1.4.1.57264.1.8";

std::unexpected<base::Error> refuse(Check check, std::string_view detail) {
  return std::unexpected(
      base::Error::of(VerifyFailure{check}, std::string(check_name(check)) + " check failed: " + std::string(detail)));
}

struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxDeleter {
  void operator()(X509_STORE_CTX* s) const { X509_STORE_CTX_free(s); }
};
struct StackDeleter {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using CertStack = std::unique_ptr<STACK_OF(X509), StackDeleter>;

Time from_seconds(std::int64_t s) { return Time{std::chrono::seconds{s}}; }
std::time_t to_time_t(Time t) {
  return static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

bool self_issued(X509* cert) { return X509_check_issued(cert, cert) == X509_V_OK; }

// A store trusting the authority's self-signed certificates, with the rest of
// its chain as intermediates; a chain with no self-signed certificate is
// trusted as it stands.
struct ChainSetup {
  std::unique_ptr<X509_STORE, StoreDeleter> store{X509_STORE_new()};
  CertStack untrusted{sk_X509_new_null()};
  bool partial = false;
};

ChainSetup chain_setup(const std::vector<Cert>& chain, std::size_t skip) {
  ChainSetup s;
  bool any_anchor = false;
  for (std::size_t i = skip; i < chain.size(); ++i)
    if (self_issued(chain[i].get())) any_anchor = true;
  for (std::size_t i = skip; i < chain.size(); ++i) {
    X509* c = chain[i].get();
    if (!any_anchor || self_issued(c)) {
      X509_STORE_add_cert(s.store.get(), c);
    } else {
      X509_up_ref(c);
      sk_X509_push(s.untrusted.get(), c);
    }
  }
  s.partial = !any_anchor;
  return s;
}

struct ChainResult {
  bool ok = false;
  int error = 0;
  Cert issuer;
};

ChainResult verify_chain(X509* leaf, const Authority& ca, Time at) {
  ChainResult r;
  auto setup = chain_setup(ca.chain, 0);
  std::unique_ptr<X509_STORE_CTX, StoreCtxDeleter> ctx(X509_STORE_CTX_new());
  if (!ctx || !setup.store || !X509_STORE_CTX_init(ctx.get(), setup.store.get(), leaf, setup.untrusted.get())) return r;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, to_time_t(at));
  if (setup.partial) X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  r.ok = X509_verify_cert(ctx.get()) == 1;
  r.error = X509_STORE_CTX_get_error(ctx.get());
  if (r.ok) {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    if (sk_X509_num(chain) >= 2) {
      X509* issuer = sk_X509_value(chain, 1);
      X509_up_ref(issuer);
      r.issuer = take_cert(issuer);
    } else {
      r.ok = false;
    }
  }
  return r;
}

std::optional<std::string> extension_bytes(X509* cert, const char* oid) {
  ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
  if (!obj) return std::nullopt;
  const int idx = X509_get_ext_by_OBJ(cert, obj, -1);
  ASN1_OBJECT_free(obj);
  if (idx < 0) return std::nullopt;
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(cert, idx));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     static_cast<std::size_t>(ASN1_STRING_length(data)));
}

std::optional<std::string> certificate_issuer(X509* cert) {
  if (auto v2 = extension_bytes(cert, kOidIssuerV2)) {
    const auto* p = reinterpret_cast<const unsigned char*>(v2->data());
    ASN1_UTF8STRING* s = d2i_ASN1_UTF8STRING(nullptr, &p, static_cast<long>(v2->size()));
    if (!s) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                    static_cast<std::size_t>(ASN1_STRING_length(s)));
    ASN1_UTF8STRING_free(s);
    return out;
  }
  return extension_bytes(cert, kOidIssuerV1);
}

std::optional<std::string> certificate_identity(X509* cert) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return std::nullopt;
  std::optional<std::string> uri, email;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    const ASN1_IA5STRING* s = nullptr;
    if (n->type == GEN_URI) s = n->d.uniformResourceIdentifier;
    if (n->type == GEN_EMAIL) s = n->d.rfc822Name;
    if (!s) continue;
    std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
    if (n->type == GEN_URI && !uri) uri = std::move(text);
    if (n->type == GEN_EMAIL && !email) email = std::move(text);
  }
  GENERAL_NAMES_free(names);
  return uri ? uri : email;
}

// ---- timestamps ----

struct TsRespDeleter {
  void operator()(TS_RESP* r) const { TS_RESP_free(r); }
};

std::optional<Time> asn1_time(const ASN1_GENERALIZEDTIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return from_seconds(static_cast<std::int64_t>(timegm(&tm)));
}

base::Result<Time> verify_rfc3161(std::string_view der, std::string_view signature, const TrustedRoot::Data& root) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<TS_RESP, TsRespDeleter> resp(d2i_TS_RESP(nullptr, &p, static_cast<long>(der.size())));
  if (!resp) return refuse(Check::timestamp, "the RFC 3161 timestamp is not a timestamp response");
  // A refused request comes back as a response without a token.
  const TS_TST_INFO* info = TS_RESP_get_tst_info(resp.get());
  if (!info) return refuse(Check::timestamp, "the RFC 3161 timestamp response holds no timestamp");
  const auto gen_time = asn1_time(TS_TST_INFO_get_time(info));
  if (!gen_time) return refuse(Check::timestamp, "the RFC 3161 timestamp has no time");
  for (const auto& tsa : root.timestamp_authorities) {
    if (!tsa.valid.contains(*gen_time) || tsa.chain.empty()) continue;
    TS_VERIFY_CTX* ctx = TS_VERIFY_CTX_new();
    if (!ctx) continue;
    auto setup = chain_setup(tsa.chain, 1);
    X509_VERIFY_PARAM* param = X509_STORE_get0_param(setup.store.get());
    X509_VERIFY_PARAM_set_time(param, to_time_t(*gen_time));
    if (setup.partial) X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    X509_up_ref(tsa.chain.front().get());
    sk_X509_push(setup.untrusted.get(), tsa.chain.front().get());
    TS_VERIFY_CTX_set_flags(ctx, TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_DATA);
    TS_VERIFY_CTX_set_store(ctx, setup.store.release());
    TS_VERIFY_CTX_set_certs(ctx, setup.untrusted.release());
    TS_VERIFY_CTX_set_data(ctx, BIO_new_mem_buf(signature.data(), static_cast<int>(signature.size())));
    const bool ok = TS_RESP_verify_response(ctx, resp.get()) == 1;
    TS_VERIFY_CTX_free(ctx);
    if (ok) return *gen_time;
  }
  return refuse(Check::timestamp, "the RFC 3161 timestamp does not verify against a trusted timestamp authority at " +
                                      format_time(*gen_time));
}

// ---- certificate transparency ----

void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

base::Result<void> verify_scts(X509* leaf, X509* issuer, const TrustedRoot::Data& root) {
  auto* scts = static_cast<STACK_OF(SCT)*>(X509_get_ext_d2i(leaf, NID_ct_precert_scts, nullptr, nullptr));
  if (!scts || sk_SCT_num(scts) == 0) {
    SCT_LIST_free(scts);
    return refuse(Check::sct, "the certificate carries no signed certificate timestamp");
  }
  // The log signed the certificate as it was before the timestamps were added.
  X509* pre = X509_dup(leaf);
  std::string tbs;
  if (pre) {
    const int idx = X509_get_ext_by_NID(pre, NID_ct_precert_scts, -1);
    if (idx >= 0) X509_EXTENSION_free(X509_delete_ext(pre, idx));
    unsigned char* out = nullptr;
    const int n = i2d_re_X509_tbs(pre, &out);
    if (n > 0) tbs.assign(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
    X509_free(pre);
  }
  const std::string issuer_key_hash = sha256_bytes(public_key_der(X509_get0_pubkey(issuer)));
  std::string failure;
  for (int i = 0; i < sk_SCT_num(scts) && failure.empty(); ++i) {
    SCT* sct = sk_SCT_value(scts, i);
    unsigned char* id = nullptr;
    const std::size_t id_len = SCT_get0_log_id(sct, &id);
    const std::string log_id(reinterpret_cast<char*>(id), id_len);
    const std::uint64_t ms = SCT_get_timestamp(sct);
    unsigned char* ext = nullptr;
    const std::size_t ext_len = SCT_get0_extensions(sct, &ext);
    unsigned char* sig = nullptr;
    const std::size_t sig_len = SCT_get0_signature(sct, &sig);
    std::string signed_data;
    signed_data.push_back(0);  // v1
    signed_data.push_back(0);  // certificate_timestamp
    put_be(signed_data, ms, 8);
    put_be(signed_data, 1, 2);  // precert_entry
    signed_data += issuer_key_hash;
    put_be(signed_data, tbs.size(), 3);
    signed_data += tbs;
    put_be(signed_data, ext_len, 2);
    signed_data.append(reinterpret_cast<char*>(ext), ext_len);
    const Time at{std::chrono::milliseconds{static_cast<std::int64_t>(ms)}};
    bool verified = false;
    for (const auto& log : root.ctlogs)
      if (log.log_id == log_id && log.valid.contains(at) &&
          verify_signature(log.key.get(), signed_data, std::string_view(reinterpret_cast<char*>(sig), sig_len)))
        verified = true;
    if (SCT_get_version(sct) != SCT_VERSION_V1 || tbs.empty() || !verified)
      failure = "a signed certificate timestamp does not verify against a trusted CT log";
  }
  SCT_LIST_free(scts);
  if (!failure.empty()) return refuse(Check::sct, failure);
  return {};
}

// ---- transparency log ----

std::string canonical_set_payload(const TlogEntry& e) {
  // The keys in byte order and no white space: the canonical form the log signed.
  return R"({"body":")" + base::base64_encode(e.body) + R"(","integratedTime":)" + std::to_string(e.integrated_time) +
         R"(,"logID":")" + to_hex(e.log_id) + R"(","logIndex":)" + std::to_string(e.log_index) + "}";
}

bool verify_set(const TlogEntry& e, const TrustedRoot::Data& root) {
  const auto at = from_seconds(e.integrated_time);
  const auto payload = canonical_set_payload(e);
  for (const auto& log : root.tlogs)
    if (log.log_id == e.log_id && log.valid.contains(at) &&
        verify_signature(log.key.get(), payload, *e.signed_entry_timestamp))
      return true;
  return false;
}

std::string node_hash(std::string_view left, std::string_view right) {
  std::string buf;
  buf.reserve(1 + left.size() + right.size());
  buf.push_back('\x01');
  buf += left;
  buf += right;
  return sha256_bytes(buf);
}

struct Checkpoint {
  std::int64_t size = 0;
  std::string root_hash;
};

base::Result<Checkpoint> verify_checkpoint(std::string_view envelope, const TrustedRoot::Data& root) {
  const auto split = envelope.find("\n\n");
  if (split == std::string_view::npos) return base::fail("the checkpoint has no signature block");
  const std::string_view note = envelope.substr(0, split + 1);
  std::string_view sigs = envelope.substr(split + 2);
  bool verified = false;
  // Lines of the form "\u2014 <name> <base64 of key hint and signature>".
  static constexpr std::string_view kDash = "\xE2\x80\x94 ";
  while (!sigs.empty()) {
    const auto end = sigs.find('\n');
    std::string_view line = sigs.substr(0, end);
    sigs = end == std::string_view::npos ? std::string_view{} : sigs.substr(end + 1);
    if (!line.starts_with(kDash) || end == std::string_view::npos) continue;
    line.remove_prefix(kDash.size());
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, space);
    const auto raw = base::base64_decode(line.substr(space + 1));
    if (!raw || raw->size() < 5) return base::fail("a checkpoint signature is malformed");
    for (const auto& log : root.tlogs)
      if (log.log_id.compare(0, 4, *raw, 0, 4) == 0 && log.base_url.find(name) != std::string::npos &&
          verify_signature(log.key.get(), note, std::string_view(*raw).substr(4)))
        verified = true;
  }
  if (!verified) return base::fail("the checkpoint's signature does not verify against a trusted log");
  // Origin, size and root hash, one a line.
  std::vector<std::string_view> lines;
  for (std::string_view rest = note; !rest.empty();) {
    const auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  if (lines.size() < 3) return base::fail("the checkpoint has too few lines");
  Checkpoint cp;
  base::Json size_holder = {{"n", std::string(lines[1])}};
  auto size = jf::int64(size_holder, "n");
  auto hash = base::base64_decode(lines[2]);
  if (!size || *size <= 0 || !hash) return base::fail("the checkpoint's size or root hash is malformed");
  cp.size = *size;
  cp.root_hash = *std::move(hash);
  return cp;
}

base::Result<void> verify_proof(const TlogEntry& e, const TrustedRoot::Data& root) {
  const auto& proof = *e.inclusion_proof;
  auto cp = verify_checkpoint(proof.checkpoint, root);
  if (!cp) return std::unexpected(std::move(cp).error());
  // The tree is the one the checkpoint signed; the proof's own copies of its
  // size and root hash are not signed and are not relied on.
  const auto index = static_cast<std::uint64_t>(proof.log_index);
  const auto size = static_cast<std::uint64_t>(cp->size);
  if (proof.log_index < 0 || index >= size) return base::fail("the inclusion proof's index lies outside the tree");
  // RFC 9162, 2.1.3.2.
  std::uint64_t fn = index, sn = size - 1;
  std::string r = sha256_bytes(std::string(1, '\0') + e.body);
  for (const auto& p : proof.hashes) {
    if (sn == 0) return base::fail("the inclusion proof has too many hashes");
    if ((fn & 1) || fn == sn) {
      r = node_hash(p, r);
      while (!(fn & 1) && fn != 0) {
        fn >>= 1;
        sn >>= 1;
      }
    } else {
      r = node_hash(r, p);
    }
    fn >>= 1;
    sn >>= 1;
  }
  if (sn != 0 || r != cp->root_hash)
    return base::fail("the inclusion proof does not lead to the checkpoint's root hash");
  return {};
}

// ---- the log entry's body ----

std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

const base::Json* path(const base::Json& v, std::initializer_list<std::string_view> keys) {
  const base::Json* cur = &v;
  for (auto k : keys) {
    cur = jf::member(*cur, k);
    if (!cur) return nullptr;
  }
  return cur;
}

std::string text_at(const base::Json& v, std::initializer_list<std::string_view> keys) {
  const auto* p = path(v, keys);
  return p && p->is_string() ? p->get<std::string>() : std::string{};
}

// The DER of a certificate given as PEM text.
std::optional<std::string> pem_cert_der(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!cert) return std::nullopt;
  std::string der = cert_der(cert);
  X509_free(cert);
  return der;
}

bool verifier_matches(const std::optional<std::string>& pem_b64, const std::string& leaf_der) {
  if (!pem_b64) return true;
  const auto pem = base::base64_decode(*pem_b64);
  if (!pem) return false;
  const auto der = pem_cert_der(*pem);
  return der && *der == leaf_der;
}

base::Result<void> verify_body(const TlogEntry& e, const Bundle::Data& b) {
  auto body = base::parse_json(e.body);
  if (!body || !body->is_object()) return base::fail("the entry's body is not JSON");
  if (text_at(*body, {"kind"}) != e.kind || text_at(*body, {"apiVersion"}) != e.version)
    return base::fail("the entry's body is of kind " + text_at(*body, {"kind"}) + " " + text_at(*body, {"apiVersion"}) +
                      ", not " + e.kind + " " + e.version);
  const std::string payload_hash_hex = to_hex(sha256_bytes(b.payload));
  const base::Json* sigs = nullptr;
  std::optional<std::string> sig, verifier;
  std::string digest_hex;
  if (e.kind == "dsse" && e.version == "0.0.1") {
    sigs = path(*body, {"spec", "signatures"});
    if (sigs && sigs->is_array() && sigs->size() == 1) {
      sig = base::base64_decode(text_at((*sigs)[0], {"signature"}));
      verifier = jf::optional_string((*sigs)[0], "verifier");
    }
    digest_hex = lower(text_at(*body, {"spec", "payloadHash", "value"}));
  } else if (e.kind == "dsse" && e.version == "0.0.2") {
    sigs = path(*body, {"spec", "dsseV002", "signatures"});
    if (sigs && sigs->is_array() && sigs->size() == 1) {
      sig = base::base64_decode(text_at((*sigs)[0], {"content"}));
      const auto raw = text_at((*sigs)[0], {"verifier", "x509Certificate", "rawBytes"});
      if (!raw.empty()) {
        const auto der = base::base64_decode(raw);
        if (!der || *der != b.leaf_der) return base::fail("the entry names another signing certificate");
      }
    }
    if (auto d = base::base64_decode(text_at(*body, {"spec", "dsseV002", "payloadHash", "digest"})))
      digest_hex = to_hex(*d);
  } else if (e.kind == "intoto" && e.version == "0.0.2") {
    sigs = path(*body, {"spec", "content", "envelope", "signatures"});
    if (sigs && sigs->is_array() && sigs->size() == 1) {
      // Encoded twice in this entry type.
      if (auto once = base::base64_decode(text_at((*sigs)[0], {"sig"}))) sig = base::base64_decode(*once);
      verifier = jf::optional_string((*sigs)[0], "publicKey");
    }
    digest_hex = lower(text_at(*body, {"spec", "content", "payloadHash", "value"}));
  } else {
    return base::fail("entries of kind " + e.kind + " " + e.version + " are not supported");
  }
  if (!sigs || !sigs->is_array() || sigs->size() != 1) return base::fail("the entry must hold exactly one signature");
  if (!sig || *sig != b.signature) return base::fail("the entry's signature differs from the envelope's");
  if (digest_hex != payload_hash_hex) return base::fail("the entry's payload hash differs from the envelope's");
  if (!verifier_matches(verifier, b.leaf_der)) return base::fail("the entry names another signing certificate");
  return {};
}

// ---- the statement ----

std::string pae(std::string_view type, std::string_view body) {
  return "DSSEv1 " + std::to_string(type.size()) + " " + std::string(type) + " " + std::to_string(body.size()) + " " +
         std::string(body);
}

}  // namespace

base::Result<VerificationResult> verify(const Bundle& bundle, const base::Sha256Digest& artifact_digest,
                                        const VerificationPolicy& policy, const TrustedRoot& trusted_root) {
  const auto& b = bundle.data();
  const auto& root = trusted_root.data();
  X509* leaf = b.leaf.get();

  // When it was signed: each log entry with a signed promise gives its
  // integration time, each RFC 3161 timestamp its own. Every one must verify
  // and at least one must exist; the clock is never asked.
  std::vector<Time> times;
  for (const auto& e : b.tlog_entries)
    if (e.integrated_time != 0 && e.signed_entry_timestamp) times.push_back(from_seconds(e.integrated_time));
  for (const auto& ts : b.rfc3161_timestamps) times.push_back(NUVEX_TRY(verify_rfc3161(ts, b.signature, root)));
  if (times.empty()) return refuse(Check::timestamp, "the bundle proves no signing time");

  // The leaf chains to an authority that was valid at every signing time.
  Cert issuer;
  for (const auto at : times) {
    ChainResult last;
    bool chained = false;
    for (const auto& ca : root.certificate_authorities) {
      if (!ca.valid.contains(at)) continue;
      last = verify_chain(leaf, ca, at);
      if (last.ok) {
        chained = true;
        issuer = last.issuer;
        break;
      }
    }
    if (!chained) {
      if (last.error == X509_V_ERR_CERT_HAS_EXPIRED || last.error == X509_V_ERR_CERT_NOT_YET_VALID)
        return refuse(Check::certificate_time, "the signing certificate was not valid at " + format_time(at));
      const std::string why = last.error ? X509_verify_cert_error_string(last.error) : "no authority was valid then";
      return refuse(Check::certificate_chain, "the signing certificate does not chain to a trusted authority at " +
                                                  format_time(at) + " (" + why + ")");
    }
  }
  NUVEX_TRY(verify_scts(leaf, issuer.get(), root));

  if (b.tlog_entries.empty()) return refuse(Check::tlog, "the bundle has no transparency log entry");
  for (const auto& e : b.tlog_entries) {
    bool included = false;
    if (e.signed_entry_timestamp) {
      if (!verify_set(e, root))
        return refuse(Check::tlog, "the signed entry timestamp does not verify against a trusted log");
      included = true;
    }
    if (e.inclusion_proof) {
      auto proof = verify_proof(e, root);
      if (!proof) return refuse(Check::tlog, proof.error().message());
      included = true;
    }
    if (!included) return refuse(Check::tlog, "the entry's inclusion cannot be verified");
    auto body = verify_body(e, b);
    if (!body) return refuse(Check::tlog_body, body.error().message());
  }

  if (!verify_signature(X509_get0_pubkey(leaf), pae(b.payload_type, b.payload), b.signature))
    return refuse(Check::signature, "the envelope's signature does not verify with the signing certificate's key");

  VerificationResult result;
  result.signed_at = times.front();
  result.issuer = certificate_issuer(leaf).value_or("");
  if (result.issuer != policy.issuer)
    return refuse(Check::issuer,
                  "expected " + policy.issuer + ", got " + (result.issuer.empty() ? "none" : result.issuer));
  result.identity = certificate_identity(leaf).value_or("");
  if (policy.identity && result.identity != *policy.identity)
    return refuse(Check::identity, "expected " + *policy.identity + ", got " + result.identity);

  if (b.payload_type != kInTotoPayloadType) return refuse(Check::statement, "the payload type is " + b.payload_type);
  auto statement = base::parse_json(b.payload);
  if (!statement || !statement->is_object()) return refuse(Check::statement, "the payload is not a JSON statement");
  const auto type = text_at(*statement, {"_type"});
  if (type != "https://in-toto.io/Statement/v1" && type != "https://in-toto.io/Statement/v0.1")
    return refuse(Check::statement, "the payload is not an in-toto statement");
  result.predicate_type = text_at(*statement, {"predicateType"});
  if (result.predicate_type != kSlsaProvenanceV1)
    return refuse(Check::statement,
                  "the predicate type is " + result.predicate_type + ", not " + std::string(kSlsaProvenanceV1));
  const std::string want = base::to_hex(artifact_digest);
  bool found = false;
  if (const auto* subjects = jf::member(*statement, "subject"); subjects && subjects->is_array())
    for (const auto& s : *subjects)
      if (lower(text_at(s, {"digest", "sha256"})) == want) found = true;
  if (!found) return refuse(Check::subject_digest, "no subject of the statement has the SHA-256 " + want);
  result.statement = b.payload;
  return result;
}

}  // namespace nuvex::sigstore
