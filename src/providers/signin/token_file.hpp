#pragma once

// What the subscription sign-ins share of their token files: the private file
// each record lives in, and the one way a record is read back (its
// record-codec table, through `from_json` / `to_json`; its instants through
// base/time_codec.hpp).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "base/time_codec.hpp"

namespace nuvex::providers {

// `relative` below the config directory, its folder made so that the first
// save finds it.
std::filesystem::path prepared_token_file(const std::filesystem::path& relative);

// Private, replaced in one step; the error names the file.
base::Result<void> write_token_file(const std::filesystem::path& path, const base::Json& record);

namespace signin {

// An OAuth grant as the token files of the browser and device sign-ins hold
// it, `id_token` written as null when absent.
struct OAuthGrant {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> id_token{};
  std::chrono::system_clock::time_point expires_at{};
  bool operator==(const OAuthGrant&) const = default;
};
base::Json to_json(const OAuthGrant& grant);
base::Result<OAuthGrant> from_json(base::Json& v, base::Tag<OAuthGrant>);

// The JSON object of the file; none when it is missing or no object.
std::optional<base::Json> read_token_json(const std::filesystem::path& path);
// A missing file is no failure.
base::Result<void> remove_token_file(const std::filesystem::path& path);

// One token record in one private file. None for a missing, unreadable or
// malformed file; a save is compact, in table order, mode 0600, replaced in
// one step.
template <class Record>
class TokenFile {
 public:
  explicit TokenFile(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }
  std::optional<Record> load() const {
    auto json = read_token_json(path_);
    if (!json) return std::nullopt;
    auto record = from_json(*json, base::Tag<Record>{});
    if (!record) return std::nullopt;
    return std::move(*record);
  }
  base::Result<void> save(const Record& record) const { return write_token_file(path_, to_json(record)); }
  // Failures ignored: a sign-out that cannot remove the file has nothing
  // better to do.
  void clear() const { (void)remove_token_file(path_); }

 private:
  std::filesystem::path path_;
};

}  // namespace signin

}  // namespace nuvex::providers
