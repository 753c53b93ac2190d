#pragma once

// `nuvex info`: the version, the four places on disk that matter, optionally
// the merged settings (secrets masked) and a live provider check.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/json.hpp"
#include "provider_types/provider_error.hpp"

namespace nuvex::cli::info {

inline constexpr std::size_t kLabelWidth = 25;

struct ProviderCheckSuccess {
  std::string provider;
  std::string model;
  std::chrono::nanoseconds elapsed;
};

struct Unconfigured {
  std::string label;  // "Provider:" or "Model:"
  std::string message;
};
struct InvalidModel {
  std::string message;
};
struct CreateFailed {
  std::string message;
  bool auth_hint;
};
struct RequestError {
  provider_types::ProviderError error;
};
using ProviderCheckError = std::variant<Unconfigured, InvalidModel, CreateFailed, RequestError>;

// Prints the report to standard output; fails with the settings store's
// error, or with "provider check failed" after a failed check's lines.
base::Result<void> handle_info(bool verbose, bool check);

// One request "Say 'ok'" to the configured provider and model, sent as
// session "check", given the check's bound (providers::kCheckTimeout) to be
// answered. Prints nothing.
base::Expected<ProviderCheckSuccess, ProviderCheckError> check_provider();

// One aligned report line: two spaces, `label` padded to `width` characters, a space, `value`, a newline.
std::string aligned_line(std::string_view label, std::string_view value, std::size_t width);

// Empty when `path` exists, else why it is missing.
std::string check_path_status(const std::filesystem::path& path);

// The settings section of `-v`: each line of the masked YAML of `values`,
// top level sorted, behind two spaces; or two lines saying there is nothing.
std::string config_listing(const base::Json& values);

// `values` with every secret-looking value replaced by "****": all values of
// an "envs" or "headers" mapping, and the whole value of any key that has a
// word KEY, TOKEN, SECRET or PASSWORD.
base::Json mask_config_values(const base::Json& values);

// Whether `key` names a secret: split into words at "_", "-", "." and
// lower-to-upper changes, one of them is KEY, TOKEN, SECRET or PASSWORD
// (case ignored).
bool is_secret_key(std::string_view key);

}  // namespace nuvex::cli::info
