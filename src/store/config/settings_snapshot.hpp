#pragma once

// What the user's settings file and secret store hold at one moment, to put
// back when a change made of several steps is given up: a setup dialog stores
// each answer as it is given, and one that ends without saving must leave
// things as they were before it began.

#include <memory>
#include <optional>
#include <string>

#include "store/config/change_record.hpp"
#include "store/config/config.hpp"

namespace nuvex::config {

class SettingsSnapshot {
 public:
  // From here on, the keys this process changes through `config` are noted.
  static ConfigResult<SettingsSnapshot> take(const Config& config);
  // Puts back the keys this process changed since the snapshot, each under
  // the lock its writers take. What another process changed meanwhile stays;
  // when nothing did, a file gets its old bytes back (comments and all), or
  // goes when there was none.
  ConfigResult<void> restore(const Config& config) const;

 private:
  ConfigResult<void> restore_settings(const Config& config) const;
  ConfigResult<void> restore_secrets(const Config& config) const;

  // Each text is none when there was no file; the secrets text is kept for
  // file storage only.
  std::optional<std::string> settings_text_;
  std::optional<std::string> secrets_text_;
  // None when the secret store could not be read; nothing is then written
  // to it through `config` either.
  std::optional<SecretMap> secrets_;
  std::shared_ptr<const ChangeRecord> changed_;
};

}  // namespace nuvex::config
