#pragma once

// Which top-level keys of the user settings file and of the secret map a
// store has changed, for work made of several changes that may have to undo
// just its own ones (`SettingsSnapshot`) and leave alone what another process
// wrote meanwhile.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/json.hpp"

namespace nuvex::config {

class Config;

class ChangeRecord {
 public:
  std::set<std::string> settings() const;
  std::set<std::string> secrets() const;

  // Adds the keys whose values differ between `before` and `after`.
  void note(bool secrets, const base::Json& before, const base::Json& after);

 private:
  mutable std::mutex mutex_;
  std::set<std::string> settings_;
  std::set<std::string> secrets_;
};

// Every change `config` saves while the returned record lives is noted in it.
std::shared_ptr<const ChangeRecord> record_changes(const Config& config);

// For the store's writers: whether a record of `config` is open, so that the
// state before a change is worth keeping, and the note of a saved change.
bool recording_changes(const Config& config);
void note_settings_change(const Config& config, const base::Json& before, const base::Json& after);
void note_secrets_change(const Config& config, const std::map<std::string, base::Json>& before,
                         const std::map<std::string, base::Json>& after);

}  // namespace nuvex::config
