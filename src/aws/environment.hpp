#pragma once

// Where the AWS library reads its environment variables. The providers hand
// in a view over the process environment and their stored settings and
// secrets instead of writing those into the process environment, where every
// child process would inherit them.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nuvex::aws {

class Environment {
 public:
  using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

  explicit Environment(Lookup lookup) : lookup_(std::move(lookup)) {}
  // This process's own variables only.
  static Environment process();

  // An empty value counts as unset, as the AWS tools treat it.
  std::optional<std::string> get(std::string_view name) const;
  // `name` holds "true" in any ASCII case.
  bool is_true(std::string_view name) const;
  // `name` holds "false" in any ASCII case: an off switch, unset meaning on.
  bool is_false(std::string_view name) const;
  // HOME, else the password database's home folder.
  std::optional<std::string> home() const;

 private:
  Lookup lookup_;
};

}  // namespace nuvex::aws
