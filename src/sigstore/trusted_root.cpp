#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>

#include "base/json.hpp"
#include "sigstore/json_fields.hpp"
#include "sigstore/material.hpp"

namespace nuvex::sigstore {

namespace jf = json_fields;

namespace {

constexpr std::string_view kTrustedRootMediaType = "application/vnd.dev.sigstore.trustedroot+json;version=0.1";

base::Result<TimeWindow> read_window(const base::Json& parent) {
  TimeWindow w;
  const auto* valid = jf::member(parent, "validFor");
  if (!valid) return w;
  if (auto start = jf::optional_string(*valid, "start")) {
    auto t = parse_rfc3339(*start);
    if (!t) return base::fail("`validFor.start` is not an RFC 3339 time: " + *start);
    w.start = *t;
  }
  if (auto end = jf::optional_string(*valid, "end")) {
    auto t = parse_rfc3339(*end);
    if (!t) return base::fail("`validFor.end` is not an RFC 3339 time: " + *end);
    w.end = *t;
  }
  return w;
}

base::Result<LogKey> read_log(const base::Json& entry) {
  LogKey log;
  log.base_url = jf::optional_string(entry, "baseUrl").value_or("");
  const auto* public_key = NUVEX_TRY(jf::object(entry, "publicKey"));
  const auto der = NUVEX_TRY(jf::bytes(*public_key, "rawBytes"));
  const auto details = jf::optional_string(*public_key, "keyDetails").value_or("");
  log.key = NUVEX_TRY(parse_public_key_der(der));
  const int type = EVP_PKEY_get_base_id(log.key.get());
  const bool fits = (details == "PKIX_ECDSA_P256_SHA_256" && type == EVP_PKEY_EC) ||
                    (details == "PKIX_ECDSA_P384_SHA_384" && type == EVP_PKEY_EC) ||
                    (details == "PKIX_ED25519" && type == EVP_PKEY_ED25519) ||
                    (details.starts_with("PKIX_RSA") && type == EVP_PKEY_RSA);
  if (!fits) return base::fail("unsupported or mismatched key type `" + details + "`");
  // The log id names the key: the SHA-256 of its DER form, or, for a log
  // whose checkpoints are signed notes with an Ed25519 key, the note's key id
  // (the SHA-256 of the origin, a line break, 0x01 and the raw key), which is
  // what such a log's entries carry. A document id that is neither is refused.
  std::vector<std::string> derived = {sha256_bytes(der)};
  if (type == EVP_PKEY_ED25519) {
    std::string raw(32, '\0');
    std::size_t raw_len = raw.size();
    if (EVP_PKEY_get_raw_public_key(log.key.get(), reinterpret_cast<unsigned char*>(raw.data()), &raw_len) == 1) {
      raw.resize(raw_len);
      std::string origin = log.base_url;
      if (auto scheme = origin.find("://"); scheme != std::string::npos) origin.erase(0, scheme + 3);
      if (auto slash = origin.find('/'); slash != std::string::npos) origin.erase(slash);
      derived.push_back(sha256_bytes(origin + "\n\x01" + raw));
    }
  }
  log.log_id = derived.front();
  if (const auto* id = jf::member(entry, "logId")) {
    const auto given = NUVEX_TRY(jf::bytes(*id, "keyId"));
    if (std::ranges::find(derived, given) == derived.end()) return base::fail("the log id does not name the log's key");
    log.log_id = given;
  }
  log.valid = NUVEX_TRY(read_window(*public_key));
  return log;
}

base::Result<Authority> read_authority(const base::Json& entry) {
  Authority ca;
  const auto* chain = NUVEX_TRY(jf::object(entry, "certChain"));
  const auto* certs = jf::member(*chain, "certificates");
  if (!certs || !certs->is_array() || certs->empty()) return base::fail("`certChain.certificates` is empty");
  for (const auto& c : *certs) {
    auto der = NUVEX_TRY(jf::bytes(c, "rawBytes"));
    ca.chain.push_back(NUVEX_TRY(parse_cert_der(der)));
  }
  ca.valid = NUVEX_TRY(read_window(entry));
  return ca;
}

template <class T, class Reader>
base::Result<std::vector<T>> read_list(const base::Json& doc, std::string_view key, Reader reader) {
  std::vector<T> out;
  const auto* list = jf::member(doc, key);
  if (!list) return out;
  if (!list->is_array()) return base::fail("`" + std::string(key) + "` is not a list");
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto item = reader((*list)[i]);
    if (!item)
      return std::unexpected(std::move(item).error().context(std::string(key) + "[" + std::to_string(i) + "]"));
    out.push_back(*std::move(item));
  }
  return out;
}

base::Result<TrustedRoot::Data> read_root(std::string_view json) {
  auto doc = NUVEX_TRY(base::parse_json(json));
  if (!doc.is_object()) return base::fail("not a JSON object");
  const auto media = jf::optional_string(doc, "mediaType").value_or("");
  if (media != kTrustedRootMediaType) return base::fail("unsupported media type `" + media + "`");
  TrustedRoot::Data data;
  data.tlogs = NUVEX_TRY(read_list<LogKey>(doc, "tlogs", read_log));
  data.certificate_authorities = NUVEX_TRY(read_list<Authority>(doc, "certificateAuthorities", read_authority));
  data.ctlogs = NUVEX_TRY(read_list<LogKey>(doc, "ctlogs", read_log));
  data.timestamp_authorities = NUVEX_TRY(read_list<Authority>(doc, "timestampAuthorities", read_authority));
  if (data.tlogs.empty()) return base::fail("no transparency logs");
  if (data.certificate_authorities.empty()) return base::fail("no certificate authorities");
  return data;
}

}  // namespace

base::Result<TrustedRoot> TrustedRoot::parse(std::string_view json) {
  auto data = read_root(json);
  if (!data) return std::unexpected(std::move(data).error().context("Invalid Sigstore trusted root"));
  return TrustedRoot(std::make_shared<const Data>(*std::move(data)));
}

}  // namespace nuvex::sigstore
