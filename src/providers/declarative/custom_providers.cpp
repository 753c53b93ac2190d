#include "providers/declarative/custom_providers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/private_file.hpp"
#include "base/utf8.hpp"
#include "store/config/config.hpp"
#include "store/config/paths.hpp"

namespace nuvex::providers::declarative {

namespace {

using config::Config;
using config::ConfigResult;
using config::Paths;

constexpr std::string_view kManagedByDesktop =
    "Подключение VelmoRA управляется приложением. Другие провайдеры недоступны.";

std::unexpected<base::Error> io_error(const std::error_code& ec) {
  return std::unexpected(base::Error::of(ec, ec.message()));
}

base::Result<void> from_config(const ConfigResult<void>& r) {
  if (!r) return std::unexpected(r.error().into_error());
  return {};
}

std::string map_code_points(std::string_view text, utf8proc_int32_t (*map)(utf8proc_int32_t)) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = base::decode_code_point(text, pos);
    base::append_code_point(out, static_cast<char32_t>(map(static_cast<utf8proc_int32_t>(d.value))));
    pos += d.size;
  }
  return out;
}

bool is_blank(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = base::decode_code_point(text, pos);
    if (!base::is_white_space(d.value)) return false;
    pos += d.size;
  }
  return true;
}

bool default_preserves_thinking(ProviderEngine engine) { return engine == ProviderEngine::OpenAi; }

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Creates `path` only when nothing is there; false when something is.
base::Result<bool> claim_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    std::error_code ec(errno, std::generic_category());
    return io_error(ec);
  }
  ::close(fd);
  return true;
}

// Removes the claimed file of a creation that failed before writing it.
class ClaimGuard {
 public:
  explicit ClaimGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ~ClaimGuard() {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
    }
  }
  ClaimGuard(const ClaimGuard&) = delete;
  ClaimGuard& operator=(const ClaimGuard&) = delete;
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// Fields the user leaves unset on a model keep the values stored for the
// model of the same name; models no longer listed are dropped.
std::vector<provider_types::ModelInfo> merge_models(std::vector<provider_types::ModelInfo> incoming,
                                                    const std::vector<provider_types::ModelInfo>& stored) {
  for (auto& model : incoming) {
    auto it = std::ranges::find(stored, model.name, &provider_types::ModelInfo::name);
    if (it == stored.end()) continue;
    // emplace: the request parameters' map cannot be copy-assigned.
    auto fill = [](auto& field, const auto& old) {
      if (!field && old) field.emplace(*old);
    };
    fill(model.context_limit, it->context_limit);
    fill(model.input_token_cost, it->input_token_cost);
    fill(model.output_token_cost, it->output_token_cost);
    fill(model.resolved_model, it->resolved_model);
    fill(model.currency, it->currency);
    fill(model.supports_cache_control, it->supports_cache_control);
    fill(model.thinking_preservation_format, it->thinking_preservation_format);
    fill(model.request_params, it->request_params);
    model.reasoning = model.reasoning || it->reasoning;
  }
  return incoming;
}

base::Result<void> check_key_and_auth(const CustomProviderParams& params) {
  if (params.auth && params.api_key && !is_blank(*params.api_key))
    return base::fail("cannot set both apiKey and auth.command");
  return {};
}

}  // namespace

std::string provider_id_base(std::string_view display_name) {
  std::string slug;
  for (std::size_t pos = 0; pos < display_name.size();) {
    auto d = base::decode_code_point(display_name, pos);
    pos += d.size;
    // A character whose lower case is an ASCII letter (the Kelvin sign) is kept as that letter.
    const auto lower = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.value)));
    const bool kept = (lower >= U'a' && lower <= U'z') || (lower >= U'0' && lower <= U'9') || lower == U'-';
    slug += kept ? static_cast<char>(lower) : '_';
  }
  const auto first = slug.find_first_not_of('_');
  slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('_') - first + 1);
  return "custom_" + slug;
}

base::Result<std::string> generate_id(std::string_view display_name) {
  const std::string base_id = provider_id_base(display_name);
  const auto dir = custom_providers_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return io_error(ec);
  const auto builtins = NUVEX_TRY(declarative::fixed_provider_configs());
  auto is_builtin = [&](const std::string& id) {
    return std::ranges::any_of(builtins, [&](const auto& c) { return c.name == id; });
  };
  std::string candidate = base_id;
  for (unsigned counter = 1;; ++counter) {
    if (!is_builtin(candidate) && NUVEX_TRY(claim_file(dir / (candidate + ".json")))) return candidate;
    candidate = fmt::format("{}_{}", base_id, counter);
  }
}

base::Result<void> validate_provider_id(std::string_view id) {
  if (id.empty()) return base::fail("Invalid provider id: provider id cannot be empty");
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
  const bool valid = lower_or_digit(id.front()) &&
                     std::all_of(id.begin() + 1, id.end(), [&](char c) { return lower_or_digit(c) || c == '-'; });
  if (!valid) return base::fail(fmt::format("Invalid provider id: {}", id));
  return {};
}

std::string generate_api_key_name(std::string_view id) { return map_code_points(id, utf8proc_toupper) + "_API_KEY"; }

std::filesystem::path custom_providers_dir() { return Paths::config_dir() / "custom_providers"; }

base::Result<std::filesystem::path> custom_provider_file_path(std::string_view id) {
  if (id.empty()) return base::fail("Invalid provider id: <empty>");
  for (std::size_t pos = 0; pos < id.size();) {
    auto d = base::decode_code_point(id, pos);
    pos += d.size;
    if (d.value < 0x20 || (d.value >= 0x7F && d.value <= 0x9F) || d.value == U'/' || d.value == U'\\')
      return base::fail(fmt::format("Invalid provider id: {}", id));
  }
  return custom_providers_dir() / (std::string(id) + ".json");
}

base::Result<LoadedProvider> load_provider(std::string_view id) {
  const auto path = NUVEX_TRY(custom_provider_file_path(id));
  if (path_exists(path)) {
    auto text = NUVEX_TRY(declarative::read_definition_text(path));
    return LoadedProvider{NUVEX_TRY(declarative::deserialize_provider_config(text)), true};
  }
  // Only the definition asked for is parsed.
  for (const auto& entry : declarative::fixed_provider_config_entries())
    if (entry.name == id) return LoadedProvider{NUVEX_TRY(declarative::deserialize_provider_config(entry.json)), false};
  return base::fail(fmt::format("Provider not found: {}", id));
}

base::Result<DeclarativeProviderConfig> create_custom_provider(const CustomProviderParams& params) {
  if (vodever_only_mode()) return base::fail(std::string(kManagedByDesktop));
  const std::string id = NUVEX_TRY(generate_id(params.display_name));
  ClaimGuard claim(custom_providers_dir() / (id + ".json"));
  NUVEX_TRY(validate_provider_id(id));
  NUVEX_TRY(check_key_and_auth(params));

  std::string api_key_env;
  if (!params.auth && params.requires_auth) {
    if (!params.api_key || is_blank(*params.api_key)) return base::fail("apiKey cannot be empty");
    api_key_env = generate_api_key_name(id);
    NUVEX_TRY(from_config(Config::global().set_secret(api_key_env, *params.api_key)));
  }
  const auto engine = NUVEX_TRY(declarative::provider_engine_from_str(params.engine));

  DeclarativeProviderConfig config;
  config.name = id;
  config.engine = engine;
  config.display_name = params.display_name;
  config.description = fmt::format("Custom {} provider", params.display_name);
  config.api_key_env = std::move(api_key_env);
  config.base_url = params.api_url;
  config.models = std::vector(params.models);  // a model record can be copied, not copy-assigned
  config.headers = params.headers;
  config.auth = params.auth;
  config.requires_auth = params.requires_auth;
  config.catalog_provider_id = params.catalog_provider_id;
  config.base_path = params.base_path;
  config.toolshim = params.toolshim;
  config.supports_streaming = params.supports_streaming;
  config.preserves_thinking = params.preserves_thinking.value_or(default_preserves_thinking(engine));

  NUVEX_TRY(persist_custom_provider(config));
  claim.release();
  return config;
}

namespace {
// Whether a built-in provider reads its key from the secret `name`.
bool builtin_uses_key(std::string_view name) {
  const auto builtins = declarative::fixed_provider_configs();
  if (!builtins) return true;  // unknown: keep the secret rather than risk the user's key
  for (const auto& b : *builtins)
    if (b.api_key_env == name) return true;
  return false;
}
}  // namespace

base::Result<void> update_custom_provider(std::string_view id, const CustomProviderParams& params) {
  if (vodever_only_mode()) return base::fail(std::string(kManagedByDesktop));
  auto [stored, editable] = NUVEX_TRY(load_provider(id));
  NUVEX_TRY(check_key_and_auth(params));

  const std::string generated_key_name = generate_api_key_name(id);
  std::string api_key_env;
  const auto& config = Config::global();
  if (!params.auth && params.requires_auth) {
    api_key_env = stored.api_key_env.empty() ? generated_key_name : stored.api_key_env;
    if (params.api_key) {
      NUVEX_TRY(from_config(config.set_secret(api_key_env, *params.api_key)));
    } else if (!config.get_secret<std::string>(api_key_env)) {
      return base::fail("apiKey is required when auth is enabled and no secret is stored");
    }
  } else if (editable && stored.api_key_env == generated_key_name && !builtin_uses_key(generated_key_name)) {
    // Only the secret this provider's own file created is deleted; a key a
    // built-in provider reads (the user's real API key) always stays.
    NUVEX_TRY(from_config(config.delete_secret(generated_key_name)));
  }
  if (!editable) return {};

  const auto engine = NUVEX_TRY(declarative::provider_engine_from_str(params.engine));
  DeclarativeProviderConfig updated = stored;
  updated.name = std::string(id);
  updated.engine = engine;
  updated.display_name = params.display_name;
  updated.api_key_env = std::move(api_key_env);
  updated.base_url = params.api_url;
  updated.models = merge_models(params.models, stored.models);
  updated.auth = params.auth;
  updated.requires_auth = params.requires_auth;
  updated.catalog_provider_id = params.catalog_provider_id;
  updated.base_path = params.base_path;
  updated.toolshim = params.toolshim;
  updated.supports_streaming = params.supports_streaming;
  updated.preserves_thinking =
      params.preserves_thinking.value_or(engine == stored.engine ? stored.preserves_thinking
                                                                 : default_preserves_thinking(engine));
  if (params.headers) updated.headers = params.headers->empty() ? std::nullopt : params.headers;
  return persist_custom_provider(updated);
}

base::Result<void> remove_custom_provider(std::string_view id) {
  if (vodever_only_mode()) return base::fail(std::string(kManagedByDesktop));
  const auto loaded = NUVEX_TRY(load_provider(id));
  if (!loaded.editable) return base::fail(fmt::format("Built-in provider cannot be removed: {}", id));
  if (loaded.config.api_key_env == generate_api_key_name(id) && !builtin_uses_key(loaded.config.api_key_env))
    (void)Config::global().delete_secret(loaded.config.api_key_env);
  const auto path = NUVEX_TRY(custom_provider_file_path(id));
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return io_error(ec);
  return {};
}

base::Result<void> persist_custom_provider(const DeclarativeProviderConfig& config) {
  const auto path = NUVEX_TRY(custom_provider_file_path(config.name));
  return base::write_private_file(path, base::write_pretty(config));
}

}  // namespace nuvex::providers::declarative
