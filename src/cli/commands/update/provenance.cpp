#include "cli/commands/update/provenance.hpp"

#include <charconv>

#include "net/http_status.hpp"

namespace nuvex::cli::update {

namespace {

class SigstoreChecker final : public ProvenanceChecker {
 public:
  base::Result<void> load_root(std::string_view root_json) override {
    root_ = NUVEX_TRY(sigstore::TrustedRoot::parse(root_json));
    return {};
  }

  base::Result<std::string> verify(std::string_view bundle_json, const base::Sha256Digest& digest,
                                   const sigstore::VerificationPolicy& policy) override {
    if (!root_) return base::fail("Sigstore trusted root is not loaded");
    auto bundle = sigstore::Bundle::parse(bundle_json);
    if (!bundle) return base::fail("Failed to parse bundle: " + bundle.error().message());
    auto result = NUVEX_TRY(sigstore::verify(*bundle, digest, policy, *root_));
    return std::move(result.identity);
  }

 private:
  std::optional<sigstore::TrustedRoot> root_;
};

base::Result<base::Sha256Digest> parse_digest(std::string_view hex) {
  base::Sha256Digest digest{};
  if (hex.size() != 64) return base::fail("expected 64 hexadecimal digits, got " + std::to_string(hex.size()));
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const char* first = hex.data() + 2 * i;
    const auto [end, ec] = std::from_chars(first, first + 2, digest[i], 16);
    if (ec != std::errc() || end != first + 2) return base::fail("not a hexadecimal digest: " + std::string(hex));
  }
  return digest;
}

}  // namespace

std::unique_ptr<ProvenanceChecker> sigstore_checker() { return std::make_unique<SigstoreChecker>(); }

net::HttpClient update_client(const ReleaseSettings& settings) {
  net::HttpClientOptions options;
  if (settings.loopback_only) {
    options.proxy = "";
    options.connect_rule = [](const std::string& address) -> std::optional<std::string> {
      if (is_loopback_address(address)) return std::nullopt;
      return "the update may only connect to this machine while its hosts are moved here, not to " + address;
    };
  }
  return net::HttpClient(std::move(options));
}

base::Result<std::string> read_capped_body(net::StreamingResponse& response, std::uint64_t limit,
                                           std::string_view too_large, std::string_view read_failed) {
  std::string body;
  if (const auto length = response.header("Content-Length")) {
    std::uint64_t declared = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
    if (ec == std::errc() && end == length->data() + length->size()) {
      if (declared > limit) return base::fail(std::string(too_large));
      // Grown by doubling, the buffer would briefly be held twice over.
      body.reserve(declared);
    }
  }
  while (auto chunk = response.body.next()) {
    if (!*chunk) return std::unexpected(base::Error(std::string(read_failed)).caused_by(std::move(*chunk).error()));
    if ((*chunk)->size() > limit - body.size()) return base::fail(std::string(too_large));
    body += **chunk;
  }
  return body;
}

std::string attestations_url(const ReleaseSettings& settings, std::string_view digest) {
  return settings.api_host + "/repos/" + settings.repository + "/attestations/sha256:" + std::string(digest) +
         "?per_page=30&predicate_type=" + std::string(sigstore::kSlsaProvenanceV1);
}

base::Result<net::HttpResponse> fetch_attestations_response(const net::HttpClient& client, const std::string& url,
                                                            const std::optional<std::string>& token,
                                                            const UpdateLimits& limits) {
  net::HttpRequest request{.url = url, .timeout = limits.request_timeout};
  request.headers = {{"Accept", "application/vnd.github+json"},
                     {"X-GitHub-Api-Version", "2022-11-28"},
                     {"User-Agent", std::string(kUserAgent)}};
  if (token) {
    if (auto value = authorization_header_value(*token)) request.headers.emplace_back("Authorization", *value);
  }
  auto streaming = client.send_streaming(request);
  if (!streaming) return std::unexpected(base::Error("Failed to fetch attestations").caused_by(streaming.error()));
  net::HttpResponse response{.status = streaming->status, .headers = streaming->headers, .url = streaming->url};
  // Only a success's body is read; an error status is all the caller needs.
  if (response.status >= 200 && response.status < 300) {
    response.body = NUVEX_TRY(read_capped_body(*streaming, limits.answer_bytes,
                                               "Attestation answer is larger than " + size_text(limits.answer_bytes),
                                               "Failed to parse attestation response"));
  }
  return response;
}

base::Result<AttestationResponse> parse_attestation_response(std::string_view body) {
  const auto failed = [](base::Error cause) {
    return std::unexpected(base::Error("Failed to parse attestation response").caused_by(std::move(cause)));
  };
  auto json = base::parse_json(body);
  if (!json) return failed(std::move(json).error());
  if (!json->is_object()) return failed(base::invalid_type(*json, "an object"));
  const auto list = json->find("attestations");
  if (list == json->end()) return failed(base::missing_field("attestations"));
  if (!list->is_array()) return failed(base::invalid_type(*list, "a list"));
  AttestationResponse response;
  for (const auto& item : *list) {
    if (!item.is_object()) return failed(base::invalid_type(item, "an attestation object"));
    AttestationEntry entry;
    if (const auto b = item.find("bundle"); b != item.end() && !b->is_null()) entry.bundle = *b;
    if (const auto u = item.find("bundle_url"); u != item.end() && !u->is_null()) {
      if (!u->is_string()) return failed(base::invalid_type(*u, "a string"));
      entry.bundle_url = u->get<std::string>();
    }
    response.attestations.push_back(std::move(entry));
  }
  return response;
}

base::Result<base::Json> fetch_bundle(const net::HttpClient& client, const std::string& url,
                                      const UpdateLimits& limits) {
  net::HttpRequest request{.url = url, .timeout = limits.request_timeout};
  request.headers = {{"User-Agent", std::string(kUserAgent)}};
  auto streaming = client.send_streaming(request);
  if (!streaming)
    return std::unexpected(base::Error("Failed to fetch attestation bundle").caused_by(streaming.error()));
  if (streaming->status < 200 || streaming->status > 299)
    return base::fail("Attestation bundle download returned HTTP " + status_text(streaming->status));
  const std::string bytes = NUVEX_TRY(read_capped_body(
      *streaming, limits.answer_bytes, "Attestation bundle is larger than " + size_text(limits.answer_bytes),
      "Failed to read attestation bundle"));
  return parse_bundle_bytes(bytes, limits.answer_bytes);
}

base::Result<std::vector<base::Json>> fetch_attestations(const ProvenanceContext& context, std::string_view digest,
                                                         const std::optional<std::string>& token) {
  const std::string url = attestations_url(context.settings, digest);
  const net::HttpClient client = update_client(context.settings);
  const auto usable = sanitized_token(token);
  auto response = NUVEX_TRY(fetch_attestations_response(client, url, usable, context.limits));
  if (should_retry_attestations_without_token(response.status, usable))
    response = NUVEX_TRY(fetch_attestations_response(client, url, std::nullopt, context.limits));
  if (response.status < 200 || response.status > 299)
    return base::fail("GitHub attestation API returned HTTP " + status_text(response.status));
  auto parsed = NUVEX_TRY(parse_attestation_response(response.body));
  std::vector<base::Json> bundles;
  for (auto& entry : parsed.attestations) {
    if (entry.bundle) {
      bundles.push_back(std::move(*entry.bundle));
    } else if (entry.bundle_url) {
      bundles.push_back(NUVEX_TRY(fetch_bundle(client, *entry.bundle_url, context.limits)));
    } else {
      return base::fail("Attestation has neither a bundle nor a bundle URL");
    }
  }
  return bundles;
}

base::Result<void> verify_bundle(const base::Json& bundle, const base::Sha256Digest& digest,
                                 const sigstore::VerificationPolicy& policy, ProvenanceChecker& checker,
                                 std::string_view workflow, const ReleaseSettings& settings) {
  const std::string identity = NUVEX_TRY(checker.verify(base::to_compact(bundle), digest, policy));
  if (identity.empty()) return base::fail("No identity in certificate");
  // Any repository's release workflow signs for its own repository only:
  // the identity must name ours before the workflow file is looked at.
  const std::string workflows = settings.identity_host + "/" + settings.repository + "/.github/workflows/";
  if (!identity.starts_with(workflows))
    return base::fail("Repository mismatch: expected " + settings.repository + ", got " + identity);
  if (!std::string_view(identity).substr(workflows.size()).starts_with(std::string(workflow) + "@"))
    return base::fail("Workflow mismatch: expected " + std::string(workflow) + ", got " + identity);
  return {};
}

base::Result<void> verify_provenance(const ProvenanceContext& context, std::string_view digest,
                                     std::string_view workflow, const std::optional<std::string>& token) {
  context.out << "Verifying SLSA provenance via Sigstore..." << std::endl;
  auto bundles = fetch_attestations(context, digest, token);
  if (!bundles)
    return std::unexpected(std::move(bundles).error().context(
        "Sigstore provenance check could not complete; refusing to install unverifiable update"));
  if (bundles->empty())
    return base::fail("No Sigstore attestation found for downloaded archive; refusing to install unverifiable update");
  if (auto loaded = context.checker.load_root(context.settings.trusted_root); !loaded)
    return std::unexpected(std::move(loaded).error().context("Failed to load Sigstore trusted root"));
  const sigstore::VerificationPolicy policy{.issuer = context.settings.oidc_issuer};
  auto parsed = parse_digest(digest);
  if (!parsed) return std::unexpected(std::move(parsed).error().context("Failed to parse artifact digest"));

  std::string last_failure;
  for (const auto& bundle : *bundles) {
    auto verified = verify_bundle(bundle, *parsed, policy, context.checker, workflow, context.settings);
    if (verified) {
      context.out << "Sigstore provenance verification passed." << std::endl;
      return {};
    }
    last_failure = verified.error().message();
  }
  return base::fail("Sigstore verification failed: " + last_failure +
                    "\n\nAborting update due to security check failure.");
}

}  // namespace nuvex::cli::update
