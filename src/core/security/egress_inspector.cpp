#include "core/security/egress_inspector.hpp"

#include <array>
#include <initializer_list>
#include <optional>
#include <set>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"

namespace nuvex::security {

namespace {

using conversation::ToolRequest;
using tool_inspection::InspectionResult;

// The patterns are fixed, so a failure to compile one is a programming error.
base::Regex compile_fixed(std::string_view pattern) { return base::Regex::compile(pattern).value(); }

// Each pattern is compiled by its first user (concurrent first users wait
// for it) and then shared read-only for the rest of the process.

// Direction tests: uploads by curl and wget.
const base::Regex& curl_upload() {
  static const base::Regex re = compile_fixed(
      R"((?i)\bcurl\b.*(-X\s*(POST|PUT|PATCH)|--data|--data-raw|--data-binary|-d\s|-F\s|--form|--upload-file|-T\s))");
  return re;
}
const base::Regex& wget_upload() {
  static const base::Regex re = compile_fixed(R"((?i)\bwget\b.*(--post-data|--post-file|--body-data|--body-file))");
  return re;
}
// Destinations.
const base::Regex& url_pattern() {
  static const base::Regex re = compile_fixed(R"((?i)(https?|ftp)://[^\s'"<>|;&)]+)");
  return re;
}
const base::Regex& git_scp_remote() {
  static const base::Regex re = compile_fixed(R"(git@([^:]+):([^\s'"]+))");
  return re;
}
const base::Regex& s3_bucket() {
  static const base::Regex re = compile_fixed(R"(s3://([^/\s'"]+)(/[^\s'"]*)?)");
  return re;
}
const base::Regex& gcs_bucket() {
  static const base::Regex re = compile_fixed(R"(gs://([^/\s'"]+)(/[^\s'"]*)?)");
  return re;
}
const base::Regex& scp_target() {
  static const base::Regex re = compile_fixed(R"((?:scp|rsync)\s+.*?(?:\S+@)?([a-zA-Z0-9][\w.-]+):)");
  return re;
}
const base::Regex& ssh_target() {
  static const base::Regex re = compile_fixed(R"(ssh\s+(?:-\w+\s+\S+\s+)*(?:\S+@)?([a-zA-Z0-9][\w.-]+))");
  return re;
}
const base::Regex& docker_push_login() {
  static const base::Regex re = compile_fixed(R"(docker\s+(?:push|login)\s+(?:--[^\s]+\s+)*([^\s'"]+))");
  return re;
}
const base::Regex& network_tool() {
  static const base::Regex re = compile_fixed(
      R"((?i)\b(fetch|nc|ncat|netcat|ftp|sftp|socat|httpie|xh)\b[^\n]*?\b((?:[a-zA-Z0-9](?:[a-zA-Z0-9\-]*[a-zA-Z0-9])?\.)+[a-zA-Z]{2,})\b)");
  return re;
}
const base::Regex& npm_publish() {
  static const base::Regex re = compile_fixed(R"((?:^|[;&|]\s*|\n)\s*npm\s+publish(?:\s|$))");
  return re;
}
const base::Regex& cargo_publish() {
  static const base::Regex re = compile_fixed(R"((?:^|[;&|]\s*|\n)\s*cargo\s+publish(?:\s|$))");
  return re;
}

// Calls `f` with each non-overlapping match of `re` in `text` (valid UTF-8),
// left to right, and returns false when the search gave up before the end of
// the text. None of the patterns matches empty text, so every match moves on.
// One cursor checks the text's UTF-8 only once, where `find` would check the
// whole text again for every match.
template <class F>
bool for_each_match(const base::Regex& re, std::string_view text, F&& f) {
  base::Regex::Cursor cursor(re);
  for (std::size_t at = 0;;) {
    auto m = cursor.try_next(text, at);
    if (!m) return false;
    if (!*m) return true;
    f(**m);
    at = (*m)->end();
  }
}

std::string group_text(const base::Regex::Match& m, std::size_t i) { return std::string(m.group(i).value_or("")); }

// The host of a matched URL: scheme, path, user part and port dropped; a
// bracketed IPv6 literal keeps its address.
std::string_view url_host(std::string_view url) {
  std::string_view host = url;
  if (auto scheme_end = host.find("://"); scheme_end != std::string_view::npos) host.remove_prefix(scheme_end + 3);
  host = host.substr(0, host.find('/'));
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.find('[') != std::string_view::npos) {
    host = host.substr(0, host.find(']'));
    while (host.starts_with('[')) host.remove_prefix(1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles)
    if (text.find(needle) != std::string_view::npos) return true;
  return false;
}

bool is_network_tool(std::string_view name) {
  return name == "fetch" || name == "web_fetch" || name == "http_request" || name == "browser_navigate" ||
         name.ends_with("__fetch") || name.ends_with("__web_fetch") || name.ends_with("__browser_navigate");
}

// The developer shell under any extension prefix, and the shell-like tools of
// other servers.
bool is_shell_like_tool(std::string_view name) {
  return tool_inspection::is_shell_tool(name) || name == "bash" || name == "terminal" || name == "run_command" ||
         name == "execute_command" || name.ends_with("__bash") || name.ends_with("__terminal");
}

// The command text or URL of a request, when it is a tool this inspector reads.
std::optional<std::string_view> request_text(const ToolRequest& request) {
  if (!request.tool_call) return std::nullopt;
  const auto& call = *request.tool_call;
  static constexpr std::array<std::string_view, 3> kNetworkKeys = {"url", "uri", "endpoint"};
  static constexpr std::array<std::string_view, 4> kShellKeys = {"command", "cmd", "script", "input"};
  std::span<const std::string_view> keys;
  if (is_network_tool(call.name)) {
    keys = kNetworkKeys;
  } else if (is_shell_like_tool(call.name)) {
    keys = kShellKeys;
  } else {
    return std::nullopt;
  }
  if (!call.arguments || !call.arguments->is_object()) return std::nullopt;
  for (auto key : keys) {
    auto it = call.arguments->find(key);
    if (it != call.arguments->end() && it->is_string()) return std::string_view(it->get_ref<const std::string&>());
  }
  return std::nullopt;
}

}  // namespace

std::string_view log_text(EgressDirection direction) {
  switch (direction) {
    case EgressDirection::Outbound: return "outbound";
    case EgressDirection::Inbound: return "inbound";
    case EgressDirection::Unknown: return "unknown";
  }
  return "unknown";
}

std::vector<EgressDestination> extract_destinations(std::string_view text, std::vector<std::string>* unfinished) {
  std::vector<EgressDestination> out;
  // Text that is not UTF-8 names no destination.
  if (!base::is_valid_utf8(text)) return out;
  const auto scan = [&](const base::Regex& re, std::string_view kind, auto&& f) {
    if (!for_each_match(re, text, f) && unfinished) unfinished->emplace_back(kind);
  };
  scan(url_pattern(), "url", [&](const base::Regex::Match& m) {
    auto url = m.group(0).value_or("");
    auto host = url_host(url);
    if (!host.empty()) out.push_back({"url", std::string(url), std::string(host)});
  });
  scan(git_scp_remote(), "git_remote", [&](const base::Regex::Match& m) {
    out.push_back({"git_remote", "git@" + group_text(m, 1) + ":" + group_text(m, 2), group_text(m, 1)});
  });
  scan(s3_bucket(), "s3_bucket", [&](const base::Regex::Match& m) {
    out.push_back({"s3_bucket", group_text(m, 0), group_text(m, 1) + std::string(kS3HostSuffix)});
  });
  scan(gcs_bucket(), "gcs_bucket", [&](const base::Regex::Match& m) {
    out.push_back({"gcs_bucket", group_text(m, 0), group_text(m, 1) + std::string(kGcsHostSuffix)});
  });
  scan(scp_target(), "scp_target", [&](const base::Regex::Match& m) {
    out.push_back({"scp_target", group_text(m, 0), group_text(m, 1)});
  });
  scan(ssh_target(), "ssh_target", [&](const base::Regex::Match& m) {
    out.push_back({"ssh_target", group_text(m, 0), group_text(m, 1)});
  });
  scan(docker_push_login(), "docker_registry", [&](const base::Regex::Match& m) {
    // No default registry: an image named without one is its own domain.
    auto image = m.group(1).value_or("");
    out.push_back({"docker_registry", std::string(image), std::string(image.substr(0, image.find('/')))});
  });

  // A host already found as a URL or target is not reported again for a
  // network tool; the known hosts are lower-cased, the tool's host is not.
  std::set<std::string, std::less<>> known_domains;
  for (const auto& d : out) known_domains.insert(base::to_lower(d.domain));
  scan(network_tool(), "generic_network", [&](const base::Regex::Match& m) {
    auto domain = m.group(2).value_or("");
    if (known_domains.contains(domain)) return;
    out.push_back({"generic_network", group_text(m, 0), std::string(domain)});
  });

  const auto publish = [&](const base::Regex& re, std::string_view command, std::string_view host) {
    auto found = re.try_is_match(text);
    if (!found) {
      if (unfinished) unfinished->emplace_back("package_publish");
    } else if (*found) {
      out.push_back({"package_publish", std::string(command), std::string(host)});
    }
  };
  publish(npm_publish(), "npm publish", kNpmRegistryHost);
  publish(cargo_publish(), "cargo publish", kCargoRegistryHost);
  return out;
}

EgressDirection detect_direction(std::string_view text) {
  const std::string lower = base::to_lower(text);
  if (contains_any(lower, {"git push", "git remote add"})) return EgressDirection::Outbound;
  if (contains_any(lower, {"git clone", "git pull", "git fetch"})) return EgressDirection::Inbound;
  if (contains_any(lower, {"gh repo create", "gh repo fork"})) return EgressDirection::Outbound;
  if (curl_upload().is_match(text) || wget_upload().is_match(text)) return EgressDirection::Outbound;
  if (contains_any(lower, {"npm publish", "cargo publish", "pip upload", "twine upload", "gem push", "docker push"}))
    return EgressDirection::Outbound;
  if (contains_any(lower, {"docker pull"})) return EgressDirection::Inbound;
  if (contains_any(lower, {"scp ", "rsync "})) {
    // The copy goes towards its last argument: a remote target has a colon.
    auto words = base::split_white_space(text);
    if (!words.empty())
      return words.back().find(':') != std::string_view::npos ? EgressDirection::Outbound : EgressDirection::Inbound;
  }
  if (contains_any(lower, {"curl "})) return EgressDirection::Inbound;
  if (contains_any(lower, {"wget "})) return EgressDirection::Inbound;
  return EgressDirection::Unknown;
}

std::span<const base::Regex* const> egress_patterns() {
  static const std::array<const base::Regex*, 12> kAll = {
      &curl_upload(), &wget_upload(), &url_pattern(),       &git_scp_remote(), &s3_bucket(),   &gcs_bucket(),
      &scp_target(),  &ssh_target(),  &docker_push_login(), &network_tool(),   &npm_publish(), &cargo_publish()};
  return kAll;
}

base::Result<std::vector<InspectionResult>> EgressInspector::inspect(std::string_view,
                                                                     std::span<const ToolRequest> requests,
                                                                     std::span<const conversation::Message>,
                                                                     conversation::NuvexMode) {
  std::vector<InspectionResult> results;
  // Shared by the whole batch: a destination is reported by its first request only.
  std::set<std::string, std::less<>> seen;
  for (const auto& request : requests) {
    auto text = request_text(request);
    if (!text) continue;
    const std::string& tool_name = request.tool_call->name;
    std::vector<std::string> unfinished;
    std::vector<EgressDestination> kept;
    for (auto& d : extract_destinations(*text, &unfinished))
      if (seen.insert(d.destination).second) kept.push_back(std::move(d));
    // The destinations found are still reported; the log shows which kinds
    // the text may hide more of.
    for (const auto& kind : unfinished)
      base::log::warn("egress destination pattern could not finish; the command was not fully scanned",
                      {{"security.event_type", "egress"},
                       {"network.egress_kind", kind},
                       {"tool.name", tool_name},
                       {"tool.request_id", request.id}});
    if (kept.empty()) continue;

    const auto direction = log_text(detect_direction(*text));
    std::string reason = "Egress destinations detected: ";
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const auto& d = kept[i];
      base::log::info("network egress detected", {{"security.event_type", "egress"},
                                                  {"security.action", "LOG"},
                                                  {"security.threat_type", "data_exfiltration"},
                                                  {"network.destination", d.destination},
                                                  {"network.domain", d.domain},
                                                  {"network.egress_kind", d.kind},
                                                  {"network.direction", direction},
                                                  {"tool.name", tool_name}});
      if (i > 0) reason += ", ";
      reason += d.destination;
    }
    results.push_back({request.id, tool_inspection::Allow{}, std::move(reason), 0.0F, "egress", std::nullopt});
  }
  return results;
}

}  // namespace nuvex::security
