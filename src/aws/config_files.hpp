#pragma once

// The AWS shared configuration files: the config file (AWS_CONFIG_FILE,
// default ~/.aws/config) with its "[default]", "[profile name]" and
// "[sso-session name]" sections, and the credentials file
// (AWS_SHARED_CREDENTIALS_FILE, default ~/.aws/credentials) with "[name]"
// sections. A key given twice in one section is refused rather than one of
// the values silently winning.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "aws/environment.hpp"
#include "base/error.hpp"

namespace nuvex::aws {

using Section = std::map<std::string, std::string, std::less<>>;

struct ProfileFiles {
  // Keys of the credentials file win over those of the config file.
  std::map<std::string, Section, std::less<>> profiles;
  std::map<std::string, Section, std::less<>> sso_sessions;

  const Section* profile(std::string_view name) const;
  const Section* sso_session(std::string_view name) const;
};

enum class FileKind { Config, Credentials };

// Merges the sections of `text` into `files`; `source` names the file in errors.
base::Result<void> parse_profile_file(std::string_view text, FileKind kind, std::string_view source,
                                      ProfileFiles& files);

// Both files; a file that does not exist contributes nothing.
base::Result<ProfileFiles> load_profile_files(const Environment& env);

// AWS_PROFILE, else "default".
std::string selected_profile(const Environment& env);

// A value of a section; none when absent or empty.
std::optional<std::string> section_value(const Section* section, std::string_view key);

}  // namespace nuvex::aws
