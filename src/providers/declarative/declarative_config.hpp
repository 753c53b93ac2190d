#pragma once

// A declarative provider: one JSON record naming the wire engine that serves
// it, its endpoint, how requests authenticate and which models it offers.
// Built-in definitions ship with the program; users add their own as JSON
// files in the "custom_providers" folder.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record.hpp"
#include "providers/declarative/fixed_providers.hpp"
#include "provider_types/canonical/catalog.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::providers::declarative {

using base::Json;
using base::Result;
using base::Tag;

enum class ProviderEngine { OpenAi, Ollama, Anthropic };

// "openai", "ollama" or "anthropic".
std::string_view to_string(ProviderEngine engine);

// The engine a user typed: blanks around it and letter case do not matter,
// and the "_compatible" spellings are accepted. Fails with
// "Invalid provider type: " + the text as given.
Result<ProviderEngine> provider_engine_from_str(std::string_view text);

// One further setting of a provider; its name is also the placeholder name
// in `base_url`.
struct EnvVarConfig {
  std::string name;
  bool required = false;
  bool secret = false;
  std::optional<bool> primary{};
  std::optional<std::string> description{};
  std::optional<std::string> default_value{};  // JSON key "default"
  bool operator==(const EnvVarConfig&) const = default;
};

// A command that prints the credential, used instead of an API-key setting.
struct AuthConfig {
  std::string command;
  std::vector<std::string> args{};
  std::uint64_t refresh_interval = 3600;  // seconds; 0 never expires
  std::optional<std::uint64_t> timeout_seconds{};
  std::optional<std::string> cwd{};
  bool operator==(const AuthConfig&) const = default;
};

struct DeclarativeProviderConfig {
  std::string name;
  ProviderEngine engine = ProviderEngine::OpenAi;
  std::string display_name;
  std::optional<std::string> description{};
  std::string api_key_env{};  // empty: the provider has no API-key setting
  std::string base_url;
  std::vector<provider_types::ModelInfo> models{};
  std::optional<std::map<std::string, std::string>> headers{};
  std::optional<std::string> session_id_header_override{};
  std::optional<std::uint64_t> timeout_seconds{};
  std::optional<bool> supports_streaming{};
  bool requires_auth = true;
  std::optional<std::string> catalog_provider_id{};
  std::optional<std::string> base_path{};
  std::optional<std::vector<EnvVarConfig>> env_vars{};
  std::optional<AuthConfig> auth{};
  std::optional<bool> dynamic_models{};
  bool skip_canonical_filtering = false;
  std::optional<std::string> model_doc_link{};
  std::vector<std::string> setup_steps{};
  bool toolshim = false;
  bool preserves_thinking = true;
  bool emit_clear_thinking = false;
  std::optional<canonical::ProviderSetupMetadata> setup{};
  bool operator==(const DeclarativeProviderConfig&) const = default;
};

// Writers emit every key, absent values as null, in the fixed order.
Json to_json(ProviderEngine engine);
Json to_json(const EnvVarConfig& v);
Json to_json(const AuthConfig& v);
Json to_json(const DeclarativeProviderConfig& config);
// Definition files spell the engine exactly as one of the six accepted texts.
Result<ProviderEngine> from_json(Json& v, Tag<ProviderEngine>);
Result<EnvVarConfig> from_json(Json& v, Tag<EnvVarConfig>);
Result<AuthConfig> from_json(Json& v, Tag<AuthConfig>);
// Without a `preserves_thinking` key the flag is true only for the OpenAI engine.
Result<DeclarativeProviderConfig> from_json(Json& v, Tag<DeclarativeProviderConfig>);

Result<DeclarativeProviderConfig> deserialize_provider_config(std::string_view json_text);

// An `auth` command and an `api_key_env` setting cannot both supply the key.
Result<void> validate_auth(const DeclarativeProviderConfig& config);

// The models a provider file lists (moved out of it); none when it lists
// none. A file that switches dynamic listing off must list some.
Result<std::optional<std::vector<provider_types::ModelInfo>>> declared_models(DeclarativeProviderConfig& config);

// The definitions in the `.json` files of `dir` (a missing folder has none).
// A file that cannot be read or parsed is left out with a warning naming it,
// so one broken file does not take every other provider down with it; only a
// folder that cannot be listed is an error.
Result<std::vector<DeclarativeProviderConfig>> load_custom_providers(const std::filesystem::path& dir);

// The text of one definition file; it must be UTF-8.
Result<std::string> read_definition_text(const std::filesystem::path& path);

// The built-in definitions in their fixed order: the compiled-in ones, or
// those a `ScopedFixedProviderEntries` put in place.
std::span<const FixedProviderEntry> fixed_provider_config_entries();

// The built-in definitions parsed, in order, or the first parse error.
Result<std::vector<DeclarativeProviderConfig>> fixed_provider_configs();

// The secret settings a definition declares, as `FixedProviderEntry::secret_keys`
// holds them: `api_key_env` when not empty, then each secret `env_vars` entry.
std::vector<std::string> declared_secret_keys(const DeclarativeProviderConfig& config);

// Replaces the built-in definitions while alive, so tests can work against
// definitions of their own; each entry's name and secret settings are read
// from its text (none when it does not parse). Not for concurrent use with
// readers.
class ScopedFixedProviderEntries {
 public:
  explicit ScopedFixedProviderEntries(std::vector<std::pair<std::string, std::string>> entries);
  ~ScopedFixedProviderEntries();
  ScopedFixedProviderEntries(const ScopedFixedProviderEntries&) = delete;
  ScopedFixedProviderEntries& operator=(const ScopedFixedProviderEntries&) = delete;

 private:
  struct Owned {
    std::string file_name, json, name, secret_keys;
  };
  std::vector<Owned> owned_;
  std::vector<FixedProviderEntry> entries_;
  const std::vector<FixedProviderEntry>* previous_;
};

}  // namespace nuvex::providers::declarative
