#include "providers/declarative/declarative_config.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/record_codec.hpp"
#include "base/utf8.hpp"

namespace nuvex::providers::declarative {

namespace {

namespace codec = base::codec;

using base::present;

constexpr std::string_view kEngineTexts[] = {"openai", "ollama", "anthropic"};
constexpr std::string_view kAcceptedEngineTexts[] = {"openai",    "openai_compatible",   "ollama", "ollama_compatible",
                                                     "anthropic", "anthropic_compatible"};

std::optional<ProviderEngine> engine_from_exact_text(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kAcceptedEngineTexts); ++i)
    if (kAcceptedEngineTexts[i] == text) return static_cast<ProviderEngine>(i / 2);
  return std::nullopt;
}

// Trims Unicode White_Space at both ends.
std::string_view trim(std::string_view text) {
  text = base::trim_end_white_space(text);
  while (!text.empty()) {
    auto d = base::decode_code_point(text, 0);
    if (!d.valid || !base::is_white_space(d.value)) break;
    text.remove_prefix(d.size);
  }
  return text;
}

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? base::to_json_value(*v) : Json(nullptr);
}

template <class T>
Result<std::optional<T>> read_optional(Json* v) {
  if (!present(v)) return std::optional<T>();
  return std::optional<T>(NUVEX_TRY(base::read_json_value<T>(*v)));
}

// Present keys must hold a value of the type; a missing key takes `fallback`.
template <class T>
Result<T> read_or(Json* v, T fallback) {
  if (!v) return fallback;
  return base::read_json_value<T>(*v);
}

// Null, empty and blank links all mean "no link".
Result<std::optional<std::string>> read_doc_link(Json* v) {
  auto link = NUVEX_TRY(base::take_optional_string(v));
  if (link && trim(*link).empty()) return std::optional<std::string>();
  return link;
}

const std::vector<FixedProviderEntry>* fixed_entries_override = nullptr;

// Carries the code so callers can tell the kind of I/O failure.
std::unexpected<base::Error> io_error(const std::error_code& ec) {
  return std::unexpected(base::Error::of(ec, ec.message()));
}

}  // namespace

// ---- engine ----

std::string_view to_string(ProviderEngine engine) { return kEngineTexts[static_cast<int>(engine)]; }

Result<ProviderEngine> provider_engine_from_str(std::string_view text) {
  if (auto engine = engine_from_exact_text(base::ascii_lower(trim(text)))) return *engine;
  return base::fail(fmt::format("Invalid provider type: {}", text));
}

Json to_json(ProviderEngine engine) { return Json(to_string(engine)); }

Result<ProviderEngine> from_json(Json& v, Tag<ProviderEngine>) {
  auto text = NUVEX_TRY(base::read_string(v));
  if (auto engine = engine_from_exact_text(text)) return *engine;
  return std::unexpected(base::unknown_variant(text, kAcceptedEngineTexts));
}

// ---- EnvVarConfig ----

namespace {

constexpr auto kEnvVarFields =
    codec::record<EnvVarConfig>("EnvVarConfig", codec::required("name", &EnvVarConfig::name),
                                codec::defaulted("required", &EnvVarConfig::required),
                                codec::defaulted("secret", &EnvVarConfig::secret),
                                codec::optional_null("primary", &EnvVarConfig::primary),
                                codec::optional_null("description", &EnvVarConfig::description),
                                codec::optional_null("default", &EnvVarConfig::default_value))
        .objects_only()
        .in_table_order();

constexpr auto kAuthFields =
    codec::record<AuthConfig>("AuthConfig", codec::required("command", &AuthConfig::command),
                              codec::defaulted("args", &AuthConfig::args),
                              codec::defaulted("refresh_interval", &AuthConfig::refresh_interval),
                              codec::optional_null("timeout_seconds", &AuthConfig::timeout_seconds),
                              codec::optional_null("cwd", &AuthConfig::cwd))
        .objects_only()
        .in_table_order();

}  // namespace

Json to_json(const EnvVarConfig& v) { return codec::write(kEnvVarFields, v); }
Result<EnvVarConfig> from_json(Json& v, Tag<EnvVarConfig>) { return codec::read(kEnvVarFields, v); }

// ---- AuthConfig ----

Json to_json(const AuthConfig& v) { return codec::write(kAuthFields, v); }
Result<AuthConfig> from_json(Json& v, Tag<AuthConfig>) { return codec::read(kAuthFields, v); }

// ---- DeclarativeProviderConfig ----

Json to_json(const DeclarativeProviderConfig& c) {
  Json out = Json::object();
  out["name"] = c.name;
  out["engine"] = to_json(c.engine);
  out["display_name"] = c.display_name;
  out["description"] = or_null(c.description);
  out["api_key_env"] = c.api_key_env;
  out["base_url"] = c.base_url;
  Json models = Json::array();
  for (const auto& m : c.models) models.push_back(provider_types::to_json(m));
  out["models"] = std::move(models);
  out["headers"] = or_null(c.headers);
  out["session_id_header_override"] = or_null(c.session_id_header_override);
  out["timeout_seconds"] = or_null(c.timeout_seconds);
  out["supports_streaming"] = or_null(c.supports_streaming);
  out["requires_auth"] = c.requires_auth;
  out["catalog_provider_id"] = or_null(c.catalog_provider_id);
  out["base_path"] = or_null(c.base_path);
  if (c.env_vars) {
    Json vars = Json::array();
    for (const auto& e : *c.env_vars) vars.push_back(to_json(e));
    out["env_vars"] = std::move(vars);
  } else {
    out["env_vars"] = nullptr;
  }
  out["auth"] = c.auth ? to_json(*c.auth) : Json(nullptr);
  out["dynamic_models"] = or_null(c.dynamic_models);
  out["skip_canonical_filtering"] = c.skip_canonical_filtering;
  out["model_doc_link"] = or_null(c.model_doc_link);
  out["setup_steps"] = c.setup_steps;
  out["toolshim"] = c.toolshim;
  out["preserves_thinking"] = c.preserves_thinking;
  out["emit_clear_thinking"] = c.emit_clear_thinking;
  out["setup"] = or_null(c.setup);
  return out;
}

Result<DeclarativeProviderConfig> from_json(Json& v, Tag<DeclarativeProviderConfig>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct DeclarativeProviderConfig"));
  Json *name = nullptr, *engine = nullptr, *display_name = nullptr, *description = nullptr, *api_key_env = nullptr,
       *base_url = nullptr, *models = nullptr, *headers = nullptr, *session_header = nullptr, *timeout = nullptr,
       *streaming = nullptr, *requires_auth = nullptr, *catalog_id = nullptr, *base_path = nullptr, *env_vars = nullptr,
       *auth = nullptr, *dynamic_models = nullptr, *skip_filtering = nullptr, *doc_link = nullptr,
       *setup_steps = nullptr, *toolshim = nullptr, *preserves_thinking = nullptr, *emit_clear_thinking = nullptr,
       *setup = nullptr;
  for (auto& [k, m] : v.get_ref<Json::object_t&>()) {
    if (k == "name") name = &m;
    else if (k == "engine") engine = &m;
    else if (k == "display_name") display_name = &m;
    else if (k == "description") description = &m;
    else if (k == "api_key_env") api_key_env = &m;
    else if (k == "base_url") base_url = &m;
    else if (k == "models") models = &m;
    else if (k == "headers") headers = &m;
    else if (k == "session_id_header_override") session_header = &m;
    else if (k == "timeout_seconds") timeout = &m;
    else if (k == "supports_streaming") streaming = &m;
    else if (k == "requires_auth") requires_auth = &m;
    else if (k == "catalog_provider_id") catalog_id = &m;
    else if (k == "base_path") base_path = &m;
    else if (k == "env_vars") env_vars = &m;
    else if (k == "auth") auth = &m;
    else if (k == "dynamic_models") dynamic_models = &m;
    else if (k == "skip_canonical_filtering") skip_filtering = &m;
    else if (k == "model_doc_link") doc_link = &m;
    else if (k == "setup_steps") setup_steps = &m;
    else if (k == "toolshim") toolshim = &m;
    else if (k == "preserves_thinking") preserves_thinking = &m;
    else if (k == "emit_clear_thinking") emit_clear_thinking = &m;
    else if (k == "setup") setup = &m;
  }
  DeclarativeProviderConfig c;
  c.name = NUVEX_TRY(base::take_required_string(name, "name"));
  if (!engine) return std::unexpected(base::missing_field("engine"));
  c.engine = NUVEX_TRY(from_json(*engine, Tag<ProviderEngine>{}));
  c.display_name = NUVEX_TRY(base::take_required_string(display_name, "display_name"));
  c.description = NUVEX_TRY(base::take_optional_string(description));
  if (api_key_env) c.api_key_env = NUVEX_TRY(base::take_string(*api_key_env));
  c.base_url = NUVEX_TRY(base::take_required_string(base_url, "base_url"));
  if (!models) return std::unexpected(base::missing_field("models"));
  c.models = NUVEX_TRY(base::read_json_value<std::vector<provider_types::ModelInfo>>(*models));
  c.headers = NUVEX_TRY((read_optional<std::map<std::string, std::string>>(headers)));
  c.session_id_header_override = NUVEX_TRY(base::take_optional_string(session_header));
  c.timeout_seconds = NUVEX_TRY(read_optional<std::uint64_t>(timeout));
  c.supports_streaming = NUVEX_TRY(read_optional<bool>(streaming));
  c.requires_auth = NUVEX_TRY(read_or(requires_auth, true));
  c.catalog_provider_id = NUVEX_TRY(base::take_optional_string(catalog_id));
  c.base_path = NUVEX_TRY(base::take_optional_string(base_path));
  c.env_vars = NUVEX_TRY(read_optional<std::vector<EnvVarConfig>>(env_vars));
  c.auth = NUVEX_TRY(read_optional<AuthConfig>(auth));
  c.dynamic_models = NUVEX_TRY(read_optional<bool>(dynamic_models));
  c.skip_canonical_filtering = NUVEX_TRY(base::read_flag(skip_filtering));
  c.model_doc_link = NUVEX_TRY(read_doc_link(doc_link));
  c.setup_steps = NUVEX_TRY(read_or<std::vector<std::string>>(setup_steps, {}));
  c.toolshim = NUVEX_TRY(base::read_flag(toolshim));
  c.preserves_thinking = NUVEX_TRY(read_or(preserves_thinking, c.engine == ProviderEngine::OpenAi));
  c.emit_clear_thinking = NUVEX_TRY(base::read_flag(emit_clear_thinking));
  c.setup = NUVEX_TRY(read_optional<canonical::ProviderSetupMetadata>(setup));
  return c;
}

Result<DeclarativeProviderConfig> deserialize_provider_config(std::string_view json_text) {
  return base::read_json_text<DeclarativeProviderConfig>(json_text);
}

Result<std::optional<std::vector<provider_types::ModelInfo>>> declared_models(DeclarativeProviderConfig& config) {
  std::optional<std::vector<provider_types::ModelInfo>> models;
  if (!config.models.empty()) models.emplace(std::move(config.models));
  if (!models && config.dynamic_models == false) {
    return base::fail(fmt::format(
        "Provider '{}' has dynamic_models: false but no static models listed; at least one entry in `models` is "
        "required.",
        config.name));
  }
  return models;
}

Result<void> validate_auth(const DeclarativeProviderConfig& config) {
  if (config.auth && !config.api_key_env.empty())
    return base::fail(fmt::format(
        "Provider '{}' sets both `api_key_env` and `auth.command`; these are mutually exclusive.", config.name));
  return {};
}

// ---- loading ----

Result<std::string> read_definition_text(const std::filesystem::path& path) {
  auto out = base::read_file(path);
  if (!out) return io_error(base::file_error_code(out.error()));
  if (!base::is_valid_utf8(*out)) return base::fail("stream did not contain valid UTF-8");
  return out;
}

namespace {

Result<DeclarativeProviderConfig> read_custom_file(const std::filesystem::path& path) {
  auto text = NUVEX_TRY(read_definition_text(path));
  auto config = deserialize_provider_config(text);
  if (!config)
    return std::unexpected(std::move(config).error().context(fmt::format("Failed to parse {}", path.string())));
  return config;
}

}  // namespace

Result<std::vector<DeclarativeProviderConfig>> load_custom_providers(const std::filesystem::path& dir) {
  std::vector<DeclarativeProviderConfig> out;
  std::error_code ec;
  (void)std::filesystem::status(dir, ec);
  if (ec) return out;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return io_error(ec);
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return io_error(ec);
    const auto& path = it->path();
    if (path.extension() != ".json") continue;
    auto config = read_custom_file(path);
    if (!config) {
      base::log::warn("Skipping custom provider file",
                      {{"path", path.string()}, {"error", config.error().full_message()}});
      continue;
    }
    out.push_back(std::move(*config));
  }
  return out;
}

// ---- built-in definitions ----

std::span<const FixedProviderEntry> fixed_provider_config_entries() {
  if (fixed_entries_override) return *fixed_entries_override;
  return builtin_provider_entries();
}

Result<std::vector<DeclarativeProviderConfig>> fixed_provider_configs() {
  std::vector<DeclarativeProviderConfig> out;
  for (const auto& entry : fixed_provider_config_entries())
    out.push_back(NUVEX_TRY(deserialize_provider_config(entry.json)));
  return out;
}

std::vector<std::string> declared_secret_keys(const DeclarativeProviderConfig& config) {
  std::vector<std::string> keys;
  if (!config.api_key_env.empty()) keys.push_back(config.api_key_env);
  for (const auto& var : config.env_vars.value_or(std::vector<EnvVarConfig>{}))
    if (var.secret) keys.push_back(var.name);
  return keys;
}

ScopedFixedProviderEntries::ScopedFixedProviderEntries(std::vector<std::pair<std::string, std::string>> entries)
    : previous_(fixed_entries_override) {
  owned_.reserve(entries.size());
  for (auto& [file_name, json] : entries) {
    Owned owned{std::move(file_name), std::move(json), {}, {}};
    if (auto config = deserialize_provider_config(owned.json)) {
      owned.name = config->name;
      for (const auto& key : declared_secret_keys(*config))
        owned.secret_keys += (owned.secret_keys.empty() ? "" : " ") + key;
    }
    owned_.push_back(std::move(owned));
  }
  for (const auto& o : owned_) entries_.push_back({o.file_name, o.json, o.name, o.secret_keys});
  fixed_entries_override = &entries_;
}

ScopedFixedProviderEntries::~ScopedFixedProviderEntries() { fixed_entries_override = previous_; }

}  // namespace nuvex::providers::declarative
