#include "provider_types/canonical/catalog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <utility>

#include "base/ascii.hpp"
#include "base/record_codec.hpp"
#include "base/utf8.hpp"
#include "provider_types/canonical/provider_table_data.hpp"
#include "provider_types/canonical/registry.hpp"

namespace nuvex::canonical {

namespace {

namespace codec = base::codec;

using base::Json;
using base::Result;
using base::Tag;

constexpr std::array<std::string_view, 2> kCategoryTexts = {"agent", "model"};
constexpr std::array<std::string_view, 2> kGroupTexts = {"default", "additional"};
constexpr std::array<std::string_view, 9> kMethodTexts = {
    "none",          "single_api_key",    "config_fields",     "host_with_oauth_fallback",
    "oauth_browser", "oauth_device_code", "cloud_credentials", "local",
    "cli_auth"};
constexpr std::array<std::string_view, 3> kFormatTexts = {"openai", "anthropic", "ollama"};

constexpr std::array<std::string_view, 11> kSetupKeys = {"category",
                                                         "acp",
                                                         "setup_method",
                                                         "group",
                                                         "docs_url",
                                                         "aliases",
                                                         "native_connect_query",
                                                         "binary_name",
                                                         "setup_capabilities",
                                                         "show_only_when_installed",
                                                         "field_overrides"};

template <class E, std::size_t N>
Result<E> read_variant(Json& v, const std::array<std::string_view, N>& texts) {
  const auto text = NUVEX_TRY(base::read_string(v));
  for (std::size_t i = 0; i < N; ++i)
    if (texts[i] == text) return static_cast<E>(i);
  return std::unexpected(base::unknown_variant(text, std::span<const std::string_view>(texts)));
}

base::Error unknown_field(std::string_view key) {
  std::string list;
  for (auto k : kSetupKeys) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", k);
  }
  return base::Error(fmt::format("unknown field `{}`, expected one of {}", key, list));
}

template <class T>
Result<T> read_or_default(Json* v) {
  if (!v) return T{};
  return base::read_json_value<T>(*v);
}

Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

constexpr auto kCapabilitiesFields =
    codec::record<ProviderSetupCapabilities>("ProviderSetupCapabilities",
                                             codec::required("install", &ProviderSetupCapabilities::install),
                                             codec::required("auth", &ProviderSetupCapabilities::auth),
                                             codec::required("auth_status", &ProviderSetupCapabilities::auth_status))
        .objects_only()
        .in_table_order();

constexpr auto kFieldOverrideFields =
    codec::record<ProviderSetupFieldOverride>(
        "ProviderSetupFieldOverride", codec::required("key", &ProviderSetupFieldOverride::key),
        codec::required("label", &ProviderSetupFieldOverride::label),
        codec::optional_null("placeholder", &ProviderSetupFieldOverride::placeholder),
        codec::optional_null("default_value", &ProviderSetupFieldOverride::default_value))
        .objects_only()
        .in_table_order();

constexpr auto kMetadataEntryFields =
    codec::record<ProviderMetadataEntry>(
        "ProviderMetadataEntry", codec::required("id", &ProviderMetadataEntry::id),
        codec::required("display_name", &ProviderMetadataEntry::display_name),
        codec::optional("npm", &ProviderMetadataEntry::npm), codec::optional("api", &ProviderMetadataEntry::api),
        codec::optional("doc", &ProviderMetadataEntry::doc), codec::required("env", &ProviderMetadataEntry::env),
        codec::required("model_count", &ProviderMetadataEntry::model_count))
        .objects_only()
        .in_table_order();

bool is_label_acronym(std::string_view word) {
  static constexpr std::array<std::string_view, 8> kAcronyms = {"id",  "api", "url",   "aws",
                                                                "gcp", "llm", "oauth", "openai"};
  return std::ranges::find(kAcronyms, word) != kAcronyms.end();
}

}  // namespace

// ---- set-up description ----

std::string_view to_string(ProviderSetupCategory value) { return kCategoryTexts[static_cast<std::size_t>(value)]; }
std::string_view to_string(ProviderSetupGroup value) { return kGroupTexts[static_cast<std::size_t>(value)]; }
std::string_view to_string(ProviderSetupMethod value) { return kMethodTexts[static_cast<std::size_t>(value)]; }

ProviderSetupMetadata ProviderSetupMetadata::cli_agent(std::string binary_name, std::vector<std::string> aliases) {
  return ProviderSetupMetadata{.category = ProviderSetupCategory::Agent,
                               .setup_method = ProviderSetupMethod::CliAuth,
                               .aliases = std::move(aliases),
                               .binary_name = std::move(binary_name)};
}

ProviderSetupMetadata ProviderSetupMetadata::with_field(std::string key, std::string label,
                                                        std::optional<std::string> placeholder,
                                                        std::optional<std::string> default_value) && {
  field_overrides.push_back({std::move(key), std::move(label), std::move(placeholder), std::move(default_value)});
  return std::move(*this);
}

ProviderSetupMetadata ProviderSetupMetadata::with_aliases(std::vector<std::string> value) && {
  aliases = std::move(value);
  return std::move(*this);
}

ProviderSetupMetadata ProviderSetupMetadata::with_docs_url(std::string url) && {
  docs_url = std::move(url);
  return std::move(*this);
}

ProviderSetupMetadata ProviderSetupMetadata::with_native_connect_query(std::string query) && {
  native_connect_query = std::move(query);
  return std::move(*this);
}

Json to_json(ProviderSetupCategory value) { return Json(to_string(value)); }
Json to_json(ProviderSetupGroup value) { return Json(to_string(value)); }
Json to_json(ProviderSetupMethod value) { return Json(to_string(value)); }

Json to_json(const ProviderSetupCapabilities& value) { return codec::write(kCapabilitiesFields, value); }

Json to_json(const ProviderSetupFieldOverride& value) { return codec::write(kFieldOverrideFields, value); }

Json to_json(const ProviderSetupMetadata& value) {
  Json out = Json::object();
  out["category"] = to_json(value.category);
  out["acp"] = value.acp;
  out["setup_method"] = to_json(value.setup_method);
  out["group"] = to_json(value.group);
  out["docs_url"] = or_null(value.docs_url);
  out["aliases"] = value.aliases;
  out["native_connect_query"] = or_null(value.native_connect_query);
  out["binary_name"] = or_null(value.binary_name);
  out["setup_capabilities"] = to_json(value.setup_capabilities);
  out["show_only_when_installed"] = value.show_only_when_installed;
  Json overrides = Json::array();
  for (const auto& field : value.field_overrides) overrides.push_back(to_json(field));
  out["field_overrides"] = std::move(overrides);
  return out;
}

Result<ProviderSetupCategory> from_json(Json& v, Tag<ProviderSetupCategory>) {
  return read_variant<ProviderSetupCategory>(v, kCategoryTexts);
}
Result<ProviderSetupGroup> from_json(Json& v, Tag<ProviderSetupGroup>) {
  return read_variant<ProviderSetupGroup>(v, kGroupTexts);
}
Result<ProviderSetupMethod> from_json(Json& v, Tag<ProviderSetupMethod>) {
  return read_variant<ProviderSetupMethod>(v, kMethodTexts);
}

Result<ProviderSetupCapabilities> from_json(Json& v, Tag<ProviderSetupCapabilities>) {
  return codec::read(kCapabilitiesFields, v);
}

Result<ProviderSetupFieldOverride> from_json(Json& v, Tag<ProviderSetupFieldOverride>) {
  return codec::read(kFieldOverrideFields, v);
}

Result<ProviderSetupMetadata> from_json(Json& v, Tag<ProviderSetupMetadata>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct ProviderSetupMetadata"));
  std::array<Json*, kSetupKeys.size()> members{};
  for (auto& [key, member] : v.get_ref<Json::object_t&>()) {
    const auto at = std::ranges::find(kSetupKeys, key);
    if (at == kSetupKeys.end()) return std::unexpected(unknown_field(key));
    members[static_cast<std::size_t>(std::distance(kSetupKeys.begin(), at))] = &member;
  }
  auto [category, acp, setup_method, group, docs_url, aliases, native_connect_query, binary_name, setup_capabilities,
        show_only_when_installed, field_overrides] = members;

  ProviderSetupMetadata out;
  if (!category) return std::unexpected(base::missing_field("category"));
  out.category = NUVEX_TRY(from_json(*category, Tag<ProviderSetupCategory>{}));
  out.acp = NUVEX_TRY(base::read_flag(acp));
  if (!setup_method) return std::unexpected(base::missing_field("setup_method"));
  out.setup_method = NUVEX_TRY(from_json(*setup_method, Tag<ProviderSetupMethod>{}));
  if (!group) return std::unexpected(base::missing_field("group"));
  out.group = NUVEX_TRY(from_json(*group, Tag<ProviderSetupGroup>{}));
  out.docs_url = NUVEX_TRY(base::take_optional_string(docs_url));
  out.aliases = NUVEX_TRY(read_or_default<std::vector<std::string>>(aliases));
  out.native_connect_query = NUVEX_TRY(base::take_optional_string(native_connect_query));
  out.binary_name = NUVEX_TRY(base::take_optional_string(binary_name));
  out.setup_capabilities = NUVEX_TRY(read_or_default<ProviderSetupCapabilities>(setup_capabilities));
  out.show_only_when_installed = NUVEX_TRY(base::read_flag(show_only_when_installed));
  out.field_overrides = NUVEX_TRY(read_or_default<std::vector<ProviderSetupFieldOverride>>(field_overrides));
  return out;
}

std::string field_label(std::string_view name) {
  if (name.starts_with("NUVEX_")) name.remove_prefix(6);
  std::string spaced(name);
  std::ranges::replace(spaced, '_', ' ');
  const std::string lower = base::to_lower(spaced);

  std::string label;
  for (std::string_view word : base::split_white_space(lower)) {
    if (!label.empty()) label += ' ';
    if (is_label_acronym(word)) {
      label += base::to_upper(word);
      continue;
    }
    const auto first = base::decode_code_point(word, 0);
    label += base::to_upper(word.substr(0, first.size));
    label += word.substr(first.size);
  }
  return label;
}

// ---- the built-in table ----

Result<ProviderMetadataEntry> from_json(Json& v, Tag<ProviderMetadataEntry>) {
  return codec::read(kMetadataEntryFields, v);
}

Result<ProviderMetadataTable> parse_provider_metadata(std::string_view json_text) {
  auto rows = NUVEX_TRY(base::read_json_text<std::vector<ProviderMetadataEntry>>(json_text));
  ProviderMetadataTable table;
  for (auto& row : rows) {
    std::string id = row.id;
    table.insert_or_assign(std::move(id), std::move(row));
  }
  return table;
}

const ProviderMetadataTable& provider_metadata() {
  static const ProviderMetadataTable table = [] {
    const auto files = embedded_provider_table();
    auto parsed = parse_provider_metadata(files.empty() ? std::string_view("[]") : files.front().text);
    if (parsed) return std::move(*parsed);
    std::fprintf(stderr, "Failed to parse provider metadata: %s\n", parsed.error().message().c_str());
    return ProviderMetadataTable{};
  }();
  return table;
}

std::string_view to_string(ProviderFormat format) { return kFormatTexts[static_cast<std::size_t>(format)]; }

Result<ProviderFormat> provider_format_from_str(std::string_view text) {
  const std::string lower = base::to_lower(text);
  if (lower == "openai" || lower == "openai_compatible") return ProviderFormat::OpenAi;
  if (lower == "anthropic" || lower == "anthropic_compatible") return ProviderFormat::Anthropic;
  if (lower == "ollama" || lower == "ollama_compatible") return ProviderFormat::Ollama;
  return base::fail(fmt::format("unknown provider format: {}", text));
}

std::optional<ProviderFormat> row_format(const ProviderMetadataEntry& row) {
  if (!row.npm) return std::nullopt;
  if (row.npm->find("openai") != std::string::npos) return ProviderFormat::OpenAi;
  if (row.npm->find("anthropic") != std::string::npos) return ProviderFormat::Anthropic;
  if (row.npm->find("ollama") != std::string::npos) return ProviderFormat::Ollama;
  return std::nullopt;
}

std::string row_key_variable(const ProviderMetadataEntry& row) {
  if (!row.env.empty()) return row.env.front();
  std::string variable = base::to_upper(row.id);
  std::ranges::replace(variable, '-', '_');
  return variable + "_API_KEY";
}

std::vector<ProviderCatalogEntry> get_providers_by_format(ProviderFormat format,
                                                          const std::set<std::string, std::less<>>& excluded) {
  std::vector<ProviderCatalogEntry> out;
  for (const auto& [id, row] : provider_metadata()) {
    if (excluded.contains(id) || row_format(row) != format || !row.api) continue;
    out.push_back({.provider_id = row.id,
                   .name = row.display_name,
                   .format = std::string(to_string(format)),
                   .api_url = *row.api,
                   .model_count = row.model_count,
                   .doc_url = row.doc,
                   .env_var = row_key_variable(row)});
  }
  std::ranges::stable_sort(out, {}, &ProviderCatalogEntry::name);
  return out;
}

std::optional<ProviderTemplate> get_provider_template(std::string_view provider_id) {
  const auto& table = provider_metadata();
  const auto found = table.find(provider_id);
  if (found == table.end()) return std::nullopt;
  const ProviderMetadataEntry& row = found->second;
  const auto format = row_format(row);
  if (!format || !row.api) return std::nullopt;

  std::vector<ModelTemplate> models;
  if (auto catalog = CanonicalModelRegistry::bundled()) {
    const std::string prefix = row.id + "/";
    for (const CanonicalModel& model : (*catalog)->get_all_models_for_provider(row.id)) {
      std::string_view id = model.id;
      if (id.starts_with(prefix)) id.remove_prefix(prefix.size());
      models.push_back({.id = std::string(id),
                        .name = model.name,
                        .context_limit = model.limit.context,
                        .capabilities = {.tool_call = model.tool_call,
                                         .reasoning = model.reasoning.value_or(false),
                                         .attachment = model.attachment.value_or(false),
                                         .temperature = model.temperature.value_or(false)},
                        .deprecated = false});
    }
  }
  return ProviderTemplate{.provider_id = row.id,
                          .name = row.display_name,
                          .format = std::string(to_string(*format)),
                          .api_url = *row.api,
                          .models = std::move(models),
                          .supports_streaming = true,
                          .env_var = row_key_variable(row),
                          .doc_url = row.doc};
}

}  // namespace nuvex::canonical
