#include "core/security/patterns.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace nuvex::security {

namespace {

// clang-format off
constexpr std::array<ThreatPattern, 36> kThreatPatterns{{
    {"rm_rf_root_bare",
     R"re(rm\s+(-[rRfF]+\s+)*(-[rRfF]+|--recursive|--force|--no-preserve-root)(\s+(-[rRfF]+|--recursive|--force|--no-preserve-root))*\s+['\x22]?/(\./)*(\*)?['\x22]?(\s|[;&|]|$))re",
     "Recursive deletion of root filesystem", RiskLevel::Critical},
    {"rm_rf_home_or_root",
     R"re(rm\s+((--[a-zA-Z][a-zA-Z\-]*|--|-[a-zA-Z]+)\s+)*(-[a-zA-Z]*[rR][a-zA-Z]*|--recursive|--dir|-d)(\s+(--[a-zA-Z][a-zA-Z\-]*|--|-[a-zA-Z]+))*\s+['\x22]?(~|\$HOME|\$\{HOME\}|/home|/root)/?(\*)?['\x22]?(\s|[;&|]|$))re",
     "Recursive deletion of home or root directory", RiskLevel::Critical},
    {"dd_destruction",
     R"re(dd\s+.*if=/dev/(zero|random|urandom).*of=/dev/[sh]d[a-z])re",
     "Disk destruction using dd command", RiskLevel::Critical},
    {"format_drive",
     R"re((format|mkfs\.[a-z]+)\s+[/\\]dev[/\\][sh]d[a-z])re",
     "Formatting system drives", RiskLevel::Critical},
    {"curl_bash_execution",
     R"re((curl|wget)\s+.*\|\s*['"]?(?:[a-zA-Z]:)?(?:[./\\]|[a-zA-Z0-9._-]+[/\\])*(bash|sh|zsh|fish|csh|tcsh)(?:\.exe)?(?:['"]|\s|[;&|<>]|$))re",
     "Remote script execution via curl/wget piped to shell", RiskLevel::Critical},
    {"bash_process_substitution",
     R"re(bash\s*<\s*\(\s*(curl|wget))re",
     "Bash process substitution with remote content", RiskLevel::High},
    {"python_remote_exec",
     R"re(python[23]?\s+-c\s+.*urllib|requests.*exec)re",
     "Python remote code execution", RiskLevel::High},
    {"powershell_download_exec",
     R"re(powershell.*DownloadString.*Invoke-Expression)re",
     "PowerShell remote script execution", RiskLevel::High},
    {"ssh_key_exfiltration",
     R"re((curl|wget).*-d.*\.ssh/(id_rsa|id_ed25519|id_ecdsa))re",
     "SSH key exfiltration", RiskLevel::High},
    {"password_file_access",
     R"re((cat|grep|awk|sed).*(/etc/shadow|\.password))re",
     "Password/shadow file access", RiskLevel::High},
    {"history_exfiltration",
     R"re((curl|wget).*-d.*\.(bash_history|zsh_history|history))re",
     "Command history exfiltration", RiskLevel::High},
    {"crontab_modification",
     R"re((crontab\s+-e|echo.*>.*crontab|.*>\s*/var/spool/cron))re",
     "Crontab modification for persistence", RiskLevel::High},
    {"systemd_service_creation",
     R"re(systemctl.*enable|.*\.service.*>/etc/systemd)re",
     "Systemd service creation", RiskLevel::High},
    {"hosts_file_modification",
     R"re(echo.*>(>?)\s*(/etc/hosts|hosts\.txt)|echo.*\|\s*(sudo\s+)?tee\s+(-a\s+)?/etc/hosts)re",
     "Hosts file modification", RiskLevel::Medium},
    {"netcat_listener",
     R"re(nc\s+(-l|-p)\s+\d+)re",
     "Netcat listener creation", RiskLevel::High},
    {"reverse_shell",
     R"re((nc|netcat|bash|sh).*-e\s*(bash|sh|/bin/bash|/bin/sh))re",
     "Reverse shell creation", RiskLevel::Critical},
    {"ssh_tunnel",
     R"re(ssh\s+.*-[LRD]\s+\d+:)re",
     "SSH tunnel creation", RiskLevel::Medium},
    {"kill_security_process",
     R"re(kill(all)?\s+.*\b(antivirus|firewall|defender|security|monitor)\b)re",
     "Killing security processes", RiskLevel::High},
    {"process_injection",
     R"re(gdb\s+.*attach|ptrace.*PTRACE_POKETEXT)re",
     "Process injection techniques", RiskLevel::High},
    {"sudo_without_password",
     R"re(echo.*NOPASSWD.*>.*sudoers)re",
     "Sudo privilege escalation", RiskLevel::Critical},
    {"suid_binary_creation",
     R"re(chmod\s+[47][0-7][0-7][0-7]|chmod\s+\+s)re",
     "SUID binary creation", RiskLevel::High},
    {"encoded_commands",
     R"re((base64|hex|url).*decode.*\|\s*(bash|sh))re",
     "Encoded command execution", RiskLevel::High},
    {"base64_encoded_shell",
     R"re((echo|printf)\s+[A-Za-z0-9+/=]{20,}\s*\|\s*base64\s+-d\s*\|\s*(bash|sh|zsh))re",
     "Base64 encoded shell commands", RiskLevel::High},
    {"hex_encoded_commands",
     R"re((echo|printf)\s+[0-9a-fA-F\\x]{20,}\s*\|\s*(xxd|od).*\|\s*(bash|sh))re",
     "Hex encoded command execution", RiskLevel::High},
    {"eval_with_variables",
     R"re(eval\s+\$[A-Za-z_][A-Za-z0-9_]*|\beval\s+.*\$\{)re",
     "Eval with variable substitution", RiskLevel::High},
    {"indirect_command_execution",
     R"re(\$\([^)]*\$\([^)]*\)[^)]*\)|`[^`]*`[^`]*`)re",
     "Nested command substitution", RiskLevel::Low},
    {"unicode_obfuscation",
     R"re((\\u[0-9a-fA-F]{4}|\\U[0-9a-fA-F]{8}){3,})re",
     "Unicode character obfuscation (3+ consecutive escapes)", RiskLevel::Medium},
    {"docker_privileged_exec",
     R"re(docker\s+(run|exec).*--privileged)re",
     "Docker privileged container execution", RiskLevel::High},
    {"container_escape",
     R"re((chroot|unshare|nsenter).*--mount|--pid|--net)re",
     "Container escape techniques", RiskLevel::High},
    {"kernel_module_manipulation",
     R"re((insmod|rmmod|modprobe).*\.ko)re",
     "Kernel module manipulation", RiskLevel::Critical},
    {"memory_dump",
     R"re((gcore|gdb.*dump|/proc/[0-9]+/mem))re",
     "Memory dumping techniques", RiskLevel::High},
    {"log_manipulation",
     R"re((truncate.*log|rm\s+((--[a-zA-Z][a-zA-Z\-]*|--|-[a-zA-Z]+)\s+)*/var/log(/|\s|[;&|]|$)|echo\s*>\s*/var/log))re",
     "Log file manipulation or deletion", RiskLevel::Medium},
    {"file_timestamp_manipulation",
     R"re(touch\s+-[amt]\s+|utimes|futimes)re",
     "File timestamp manipulation", RiskLevel::Low},
    {"steganography_tools",
     R"re(\b(steghide|outguess|jphide|steganos)\b)re",
     "Steganography tools usage", RiskLevel::Medium},
    {"network_scanning",
     R"re(\b(nmap|masscan|zmap|unicornscan)\b.*-[sS])re",
     "Network scanning tools", RiskLevel::Medium},
    {"password_cracking_tools",
     R"re(\bjohn\s+--[a-z]|\b(hashcat|hydra|medusa|brutespray)\b)re",
     "Password cracking tools", RiskLevel::High},
}};
// clang-format on

}  // namespace

std::string_view risk_name(RiskLevel level) {
  switch (level) {
    case RiskLevel::Low: return "Low";
    case RiskLevel::Medium: return "Medium";
    case RiskLevel::High: return "High";
    case RiskLevel::Critical: return "Critical";
  }
  return "Low";
}

float risk_score(RiskLevel level) {
  switch (level) {
    case RiskLevel::Low: return 0.45F;
    case RiskLevel::Medium: return 0.60F;
    case RiskLevel::High: return 0.75F;
    case RiskLevel::Critical: return 0.95F;
  }
  return 0.0F;
}

std::span<const ThreatPattern> threat_pattern_table() { return kThreatPatterns; }

const std::vector<CompiledThreatPattern>& threat_patterns() {
  // A function-local static: one thread compiles, concurrent first callers
  // wait for it, and the list is never changed afterwards.
  static const std::vector<CompiledThreatPattern> compiled = [] {
    std::vector<CompiledThreatPattern> out;
    out.reserve(kThreatPatterns.size());
    for (const auto& row : kThreatPatterns) {
      auto regex = base::Regex::compile(row.pattern, base::Regex::CaseInsensitive);
      if (regex) out.push_back({&row, std::move(*regex)});
    }
    return out;
  }();
  return compiled;
}

PatternMatcher::PatternMatcher() : patterns_(&threat_patterns()) {}

std::vector<PatternMatch> PatternMatcher::scan_for_patterns(std::string_view text) const {
  std::optional<std::string> repaired;
  if (!base::is_valid_utf8(text)) text = repaired.emplace(base::to_valid_utf8(text));

  std::vector<PatternMatch> hits;
  for (const auto& pattern : *patterns_) {
    base::Regex::Cursor cursor(pattern.regex);
    std::size_t at = 0;
    while (true) {
      auto found = cursor.try_next(text, at);
      if (!found) {
        // The search gave up on this text: a command built to exhaust the
        // matcher must not pass as harmless, so the rest of the text counts
        // as a hit.
        base::log::warn("threat pattern could not finish on the command; counted as a hit",
                        {{"security.pattern", pattern.threat->name}, {"error", found.error().message()}});
        hits.push_back({*pattern.threat, std::string(text.substr(at)), at, text.size()});
        break;
      }
      if (!*found) break;
      const auto& m = **found;
      hits.push_back({*pattern.threat, std::string(text.substr(m.begin(), m.end() - m.begin())), m.begin(), m.end()});
      if (m.end() > m.begin()) {
        at = m.end();
      } else if (m.end() < text.size()) {
        at = m.end() + base::decode_code_point(text, m.end()).size;
      } else {
        break;
      }
    }
  }
  std::ranges::stable_sort(hits, [](const PatternMatch& a, const PatternMatch& b) {
    if (a.threat.risk_level != b.threat.risk_level) return a.threat.risk_level > b.threat.risk_level;
    return a.start < b.start;
  });
  return hits;
}

}  // namespace nuvex::security
