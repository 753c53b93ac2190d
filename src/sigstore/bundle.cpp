#include <openssl/x509.h>

#include "base/json.hpp"
#include "sigstore/json_fields.hpp"
#include "sigstore/material.hpp"

namespace nuvex::sigstore {

namespace jf = json_fields;

namespace {

std::optional<int> minor_version_of(std::string_view media_type) {
  if (media_type == "application/vnd.dev.sigstore.bundle+json;version=0.1") return 1;
  if (media_type == "application/vnd.dev.sigstore.bundle+json;version=0.2") return 2;
  if (media_type == "application/vnd.dev.sigstore.bundle+json;version=0.3") return 3;
  if (media_type == "application/vnd.dev.sigstore.bundle.v0.3+json") return 3;
  return std::nullopt;
}

base::Result<InclusionProof> read_proof(const base::Json& p) {
  InclusionProof proof;
  proof.log_index = NUVEX_TRY(jf::int64(p, "logIndex"));
  proof.root_hash = NUVEX_TRY(jf::bytes(p, "rootHash"));
  proof.tree_size = NUVEX_TRY(jf::int64(p, "treeSize"));
  if (const auto* hashes = jf::member(p, "hashes")) {
    if (!hashes->is_array()) return base::fail("`hashes` is not a list");
    for (const auto& h : *hashes) {
      if (!h.is_string()) return base::fail("`hashes` holds a value that is not a string");
      base::Json wrap = {{"h", h}};
      proof.hashes.push_back(NUVEX_TRY(jf::bytes(wrap, "h")));
    }
  }
  const auto* checkpoint = NUVEX_TRY(jf::object(p, "checkpoint"));
  proof.checkpoint = NUVEX_TRY(jf::string(*checkpoint, "envelope"));
  return proof;
}

base::Result<TlogEntry> read_entry(const base::Json& e, int minor) {
  TlogEntry entry;
  entry.log_index = NUVEX_TRY(jf::int64(e, "logIndex"));
  const auto* log_id = NUVEX_TRY(jf::object(e, "logId"));
  entry.log_id = NUVEX_TRY(jf::bytes(*log_id, "keyId"));
  const auto* kv = NUVEX_TRY(jf::object(e, "kindVersion"));
  entry.kind = NUVEX_TRY(jf::string(*kv, "kind"));
  entry.version = NUVEX_TRY(jf::string(*kv, "version"));
  entry.integrated_time = NUVEX_TRY(jf::int64(e, "integratedTime"));
  if (const auto* promise = jf::member(e, "inclusionPromise"))
    entry.signed_entry_timestamp = NUVEX_TRY(jf::bytes(*promise, "signedEntryTimestamp"));
  if (const auto* proof = jf::member(e, "inclusionProof")) {
    auto p = read_proof(*proof);
    if (!p) return std::unexpected(std::move(p).error().context("inclusionProof"));
    entry.inclusion_proof = *std::move(p);
  }
  entry.body = NUVEX_TRY(jf::bytes(e, "canonicalizedBody"));
  if (minor == 1 && !entry.signed_entry_timestamp) return base::fail("missing field `inclusionPromise`");
  if (minor >= 2 && !entry.inclusion_proof) return base::fail("missing field `inclusionProof`");
  return entry;
}

base::Result<Bundle::Data> read_bundle(std::string_view json) {
  auto doc = NUVEX_TRY(base::parse_json(json));
  if (!doc.is_object()) return base::fail("not a JSON object");
  Bundle::Data data;
  const auto media = jf::optional_string(doc, "mediaType").value_or("");
  const auto minor = minor_version_of(media);
  if (!minor) return base::fail("unsupported media type `" + media + "`");
  data.minor_version = *minor;

  const auto* material = NUVEX_TRY(jf::object(doc, "verificationMaterial"));
  std::string leaf_der;
  if (const auto* chain = jf::member(*material, "x509CertificateChain")) {
    if (data.minor_version >= 3) return base::fail("a v0.3 bundle carries a single certificate, not a chain");
    const auto* certs = jf::member(*chain, "certificates");
    if (!certs || !certs->is_array() || certs->empty())
      return base::fail("`x509CertificateChain.certificates` is empty");
    // The leaf is all that is used: the chain above it comes from the trusted root.
    leaf_der = NUVEX_TRY(jf::bytes((*certs)[0], "rawBytes"));
  } else if (const auto* cert = jf::member(*material, "certificate")) {
    leaf_der = NUVEX_TRY(jf::bytes(*cert, "rawBytes"));
  } else if (jf::member(*material, "publicKey")) {
    return base::fail("bundles signed with a bare public key are not supported");
  } else {
    return base::fail("missing field `certificate`");
  }
  auto leaf = parse_cert_der(leaf_der);
  if (!leaf) return base::fail("the signing certificate is not a DER certificate");
  data.leaf = *std::move(leaf);
  data.leaf_der = std::move(leaf_der);

  const auto* entries = jf::member(*material, "tlogEntries");
  if (!entries || !entries->is_array()) return base::fail("missing field `tlogEntries`");
  for (std::size_t i = 0; i < entries->size(); ++i) {
    auto entry = read_entry((*entries)[i], data.minor_version);
    if (!entry) return std::unexpected(std::move(entry).error().context("tlogEntries[" + std::to_string(i) + "]"));
    data.tlog_entries.push_back(*std::move(entry));
  }
  if (const auto* tvd = jf::member(*material, "timestampVerificationData")) {
    if (const auto* list = jf::member(*tvd, "rfc3161Timestamps")) {
      if (!list->is_array()) return base::fail("`rfc3161Timestamps` is not a list");
      for (const auto& ts : *list) data.rfc3161_timestamps.push_back(NUVEX_TRY(jf::bytes(ts, "signedTimestamp")));
    }
  }

  if (jf::member(doc, "messageSignature")) return base::fail("only DSSE envelopes are supported");
  const auto* envelope = NUVEX_TRY(jf::object(doc, "dsseEnvelope"));
  data.payload = NUVEX_TRY(jf::bytes(*envelope, "payload"));
  data.payload_type = NUVEX_TRY(jf::string(*envelope, "payloadType"));
  const auto* sigs = jf::member(*envelope, "signatures");
  if (!sigs || !sigs->is_array() || sigs->size() != 1)
    return base::fail("the envelope must carry exactly one signature");
  data.signature = NUVEX_TRY(jf::bytes((*sigs)[0], "sig"));
  if (data.payload.empty()) return base::fail("the envelope's payload is empty");
  if (data.signature.empty()) return base::fail("the envelope's signature is empty");
  return data;
}

}  // namespace

base::Result<Bundle> Bundle::parse(std::string_view json) {
  auto data = read_bundle(json);
  // One line that says where the reader stopped, for callers that show only
  // the outermost message.
  if (!data) return std::unexpected(base::Error::of(VerifyFailure{Check::bundle}, data.error().full_message()));
  return Bundle(std::make_shared<const Data>(*std::move(data)));
}

}  // namespace nuvex::sigstore
