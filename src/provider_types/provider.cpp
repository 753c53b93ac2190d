#include "provider_types/provider.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/watch.hpp"
#include "provider_types/canonical/name_builder.hpp"
#include "provider_types/canonical/recommended.hpp"
#include "provider_types/canonical/registry.hpp"
#include "provider_types/context_limit.hpp"

namespace nuvex::provider_types {

namespace {

using base::present;

ProviderError registry_unavailable(const base::Error& e) {
  return ProviderError::execution_error(fmt::format("Failed to load canonical registry: {}", e.message()));
}

// The catalog record of a name as the provider reports it.
std::optional<canonical::CanonicalModel> lookup(const canonical::CanonicalModelRegistry& catalog,
                                                std::string_view provider_name, std::string_view model_name) {
  auto id = canonical::name_builder::map_to_canonical_model(provider_name, model_name, catalog);
  if (!id) return std::nullopt;
  const auto slash = id->find('/');
  if (slash == std::string::npos) return std::nullopt;
  return catalog.get(std::string_view(*id).substr(0, slash), std::string_view(*id).substr(slash + 1));
}

std::vector<ModelInfo> describe_all(std::string_view provider_name, const std::vector<std::string>& names) {
  std::vector<ModelInfo> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(model_info_for_provider_model(provider_name, name));
  return out;
}

// Appends `block` to the collected content, merging a text or thinking delta
// into the block it continues.
void append_block(std::vector<conversation::MessageContentBlock>& content, conversation::MessageContentBlock block,
                  bool single_block_message) {
  if (!content.empty()) {
    auto& last = content.back();
    if (auto* text = block.as<mcp::TextContent>()) {
      auto* last_text = last.as<mcp::TextContent>();
      if (last_text && conversation::same_audience(last_text->annotations, text->annotations)) {
        last_text->text += text->text;
        return;
      }
    } else if (auto* thinking = block.as<conversation::ThinkingContent>(); thinking && single_block_message) {
      auto* last_thinking = last.as<conversation::ThinkingContent>();
      // A different signature means another thinking block of the reply.
      if (last_thinking && (last_thinking->signature.empty() || last_thinking->signature == thinking->signature)) {
        last_thinking->thinking += thinking->thinking;
        if (!thinking->signature.empty()) last_thinking->signature = std::move(thinking->signature);
        return;
      }
    }
  }
  content.push_back(std::move(block));
}

constexpr std::string_view kPreservationFormats[] = {"content_prepend", "content_xml", "reasoning_content"};

}  // namespace

// ---- descriptors ----

ConfigKey::ConfigKey(std::string key_name, bool is_required, bool is_secret, std::optional<std::string> default_text,
                     bool is_primary)
    : name(std::move(key_name)),
      required(is_required),
      secret(is_secret),
      default_value(std::move(default_text)),
      primary(is_primary) {}

ConfigKey ConfigKey::new_oauth(std::string name, bool required, bool secret, std::optional<std::string> default_value,
                               bool primary) {
  ConfigKey k(std::move(name), required, secret, std::move(default_value), primary);
  k.oauth_flow = true;
  return k;
}

ConfigKey ConfigKey::new_oauth_device_code(std::string name, bool required, bool secret,
                                           std::optional<std::string> default_value, bool primary) {
  ConfigKey k = new_oauth(std::move(name), required, secret, std::move(default_value), primary);
  k.device_code_flow = true;
  return k;
}

ProviderMetadata::ProviderMetadata(std::string name, std::string display_name, std::string description,
                                   std::string default_model, const std::vector<std::string>& model_names,
                                   std::string model_doc_link, std::vector<ConfigKey> config_keys)
    : ProviderMetadata(with_models(name, std::move(display_name), std::move(description), std::move(default_model),
                                   describe_all(name, model_names), std::move(model_doc_link),
                                   std::move(config_keys))) {}

ProviderMetadata ProviderMetadata::with_models(std::string name, std::string display_name, std::string description,
                                               std::string default_model, std::vector<ModelInfo> models,
                                               std::string model_doc_link, std::vector<ConfigKey> config_keys) {
  ProviderMetadata m;
  m.name = std::move(name);
  m.display_name = std::move(display_name);
  m.description = std::move(description);
  m.default_model = std::move(default_model);
  m.known_models = std::move(models);
  m.model_doc_link = std::move(model_doc_link);
  m.config_keys = std::move(config_keys);
  return m;
}

ProviderMetadata ProviderMetadata::with_setup_steps(std::vector<std::string> steps) && {
  setup_steps = std::move(steps);
  return std::move(*this);
}

ProviderMetadata ProviderMetadata::with_setup(canonical::ProviderSetupMetadata value) && {
  setup = std::move(value);
  return std::move(*this);
}

ProviderMetadata ProviderMetadata::with_deprecated(std::optional<std::string> replacement) && {
  deprecated = std::move(replacement);
  return std::move(*this);
}

// ---- default operations ----

std::optional<std::string> Provider::provider_session_id() const { return std::nullopt; }

ProviderResult<void> Provider::resume(std::string_view, const CancellationToken&) const { return {}; }

ProviderResult<std::pair<Message, ProviderUsage>> Provider::complete(const ModelConfig& model_config,
                                                                     std::string_view system,
                                                                     const std::vector<Message>& messages,
                                                                     const std::vector<mcp::Tool>& tools,
                                                                     const CancellationToken& token) const {
  auto s = stream(model_config, system, messages, tools, token);
  if (!s) return std::unexpected(std::move(s).error());
  return collect_stream(std::move(*s), token);
}

std::size_t Provider::get_context_limit(std::string_view model_name, std::optional<std::size_t> explicit_limit,
                                        const CancellationToken&) const {
  return ContextLimitResolver(get_name()).resolve_local(model_name, explicit_limit);
}

std::move_only_function<void(const CancellationToken&)> Provider::context_limit_probe(
    std::string_view, std::optional<std::size_t>) const {
  return {};
}

retry::RetryConfig Provider::retry_config() const { return {}; }

ProviderResult<std::vector<std::string>> Provider::fetch_supported_models(const CancellationToken&) const {
  return std::vector<std::string>{};
}

ProviderResult<std::vector<ModelInfo>> Provider::fetch_supported_model_info(const CancellationToken& token) const {
  auto names = fetch_supported_models(token);
  if (!names) return std::unexpected(std::move(names).error());
  return describe_all(get_name(), *names);
}

ModelInfo Provider::fetch_model_info(std::string_view model_name, const CancellationToken&) const {
  return model_info_for_provider_model(get_name(), model_name);
}

bool Provider::skip_canonical_filtering() const { return false; }

ProviderResult<std::vector<std::string>> Provider::fetch_recommended_models(bool include_without_tool_support,
                                                                            const CancellationToken& token) const {
  auto supported = fetch_supported_models(token);
  if (!supported) return std::unexpected(std::move(supported).error());
  if (skip_canonical_filtering()) return supported;

  auto catalog = canonical::CanonicalModelRegistry::bundled();
  if (!catalog) return std::unexpected(registry_unavailable(catalog.error()));

  struct Kept {
    const std::string* name;
    std::optional<std::string> release_date;
  };
  std::vector<Kept> kept;
  const std::string provider_name = get_name();
  for (const auto& name : *supported) {
    auto record = lookup(**catalog, provider_name, name);
    if (!record) {
      kept.push_back({&name, std::nullopt});
    } else if (record->has_input(canonical::Modality::Text) && (record->tool_call || include_without_tool_support)) {
      kept.push_back({&name, std::move(record->release_date)});
    }
  }
  if (kept.empty()) return supported;

  std::ranges::stable_sort(kept, [](const Kept& a, const Kept& b) {
    if (a.release_date && b.release_date) return *a.release_date > *b.release_date;
    if (a.release_date || b.release_date) return a.release_date.has_value();
    return *a.name < *b.name;
  });
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (const auto& k : kept) out.push_back(*k.name);
  return out;
}

ProviderResult<std::vector<ModelInfo>> Provider::fetch_recommended_model_info(bool include_without_tool_support,
                                                                              const CancellationToken& token) const {
  auto names = fetch_recommended_models(include_without_tool_support, token);
  if (!names) return std::unexpected(std::move(names).error());
  return describe_all(get_name(), *names);
}

ProviderResult<std::optional<std::string>> Provider::map_to_canonical_model(std::string_view model_name,
                                                                            const CancellationToken&) const {
  auto catalog = canonical::CanonicalModelRegistry::bundled();
  if (!catalog) return std::unexpected(registry_unavailable(catalog.error()));
  return canonical::name_builder::map_to_canonical_model(get_name(), model_name, **catalog);
}

bool Provider::manages_own_context() const { return false; }

bool Provider::uses_local_session_naming() const { return false; }

bool Provider::supports_builtin_tools() const { return true; }

bool Provider::may_break_replies_mid_text(const ModelConfig&) const { return false; }

ProviderResult<void> Provider::configure_oauth(const CancellationToken&) const {
  return std::unexpected(ProviderError::execution_error("OAuth configuration not supported by this provider"));
}

ProviderResult<void> Provider::refresh_credentials(const CancellationToken&) const {
  return std::unexpected(ProviderError::not_implemented("credential refresh not supported by this provider"));
}

ProviderResult<void> Provider::update_mode(std::string_view, conversation::NuvexMode, const CancellationToken&) const {
  return {};
}

ThinkingEffortSupport Provider::thinking_effort_support() const { return {ThinkingEffortSupport::StandardLevels{}}; }

std::optional<base::WatchReceiver<ThinkingEffortSupport>> Provider::subscribe_thinking_effort_support() const {
  return std::nullopt;
}

ProviderResult<bool> Provider::set_thinking_effort(std::string_view, std::string_view, const CancellationToken&) const {
  return false;
}

ProviderResult<void> Provider::apply_model_selection(const ModelConfig&, const CancellationToken&) const { return {}; }

PermissionRouting Provider::permission_routing() const { return PermissionRouting::AgentManaged; }

bool Provider::handle_permission_confirmation(std::string_view, const conversation::PermissionConfirmation&,
                                              const CancellationToken&) const {
  return false;
}

// ---- model information ----

ModelInfo model_info_for_provider_model(std::string_view provider_name, std::string_view model_name) {
  ModelInfo info;
  info.name = std::string(model_name);
  std::optional<bool> reasoning;
  if (auto catalog = canonical::CanonicalModelRegistry::bundled()) {
    if (auto record = lookup(**catalog, provider_name, model_name)) {
      info.context_limit = record->limit.context;
      reasoning = record->reasoning;
    }
  }
  info.reasoning = reasoning ? *reasoning : ModelConfig(std::string(model_name)).is_reasoning_model();
  return info;
}

std::vector<ModelInfo> known_models_from_registry(std::string_view provider_name) {
  return describe_all(provider_name, canonical::recommended_models_from_registry(provider_name));
}

std::vector<ModelInfo> merge_configured_model_info(std::string_view provider_name,
                                                   const std::vector<std::string>& model_names,
                                                   const std::vector<ModelInfo>& configured) {
  std::vector<ModelInfo> out;
  out.reserve(model_names.size());
  for (const auto& name : model_names) {
    auto it = std::ranges::find(configured, name, &ModelInfo::name);
    out.push_back(it != configured.end() ? *it : model_info_for_provider_model(provider_name, name));
  }
  return out;
}

// ---- streams ----

MessageStream stream_from_single_message(Message message, ProviderUsage usage) {
  std::vector<MessageStreamItem> items;
  items.emplace_back(MessageStreamChunk(std::move(message), std::move(usage)));
  return MessageStream::from_vector(std::move(items));
}

ProviderResult<std::pair<Message, ProviderUsage>> collect_stream(MessageStream stream, const CancellationToken& token) {
  std::optional<Message> collected;
  std::optional<ProviderUsage> usage;
  while (auto item = stream.next(token)) {
    if (!*item) return std::unexpected(std::move(*item).error());
    auto& [message, chunk_usage] = **item;
    if (chunk_usage) usage = std::move(chunk_usage);
    if (!message) continue;
    if (!collected) {
      collected = std::move(message);
      continue;
    }
    const bool single_block = message->content.size() == 1;
    for (auto& block : message->content) append_block(collected->content, std::move(block), single_block);
  }
  // A cut-off reply must not pass for a whole one.
  if (token.is_cancelled()) return std::unexpected(ProviderError::execution_error("request cancelled"));
  if (!collected && !usage) return std::unexpected(ProviderError::execution_error("Stream yielded no message"));
  if (!collected) collected = Message::assistant();
  if (!usage) usage = ProviderUsage("unknown", conversation::Usage{});
  return std::pair(std::move(*collected), std::move(*usage));
}

// ---- JSON ----

std::string_view to_string(ThinkingPreservationFormat f) { return kPreservationFormats[static_cast<int>(f)]; }

Json to_json(ThinkingPreservationFormat f) { return Json(to_string(f)); }

Json to_json(const ModelInfo& m) {
  auto or_null = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  Json out = Json::object();
  out["name"] = m.name;
  if (m.resolved_model) out["resolved_model"] = *m.resolved_model;
  out["context_limit"] = or_null(m.context_limit);
  out["input_token_cost"] = or_null(m.input_token_cost);
  out["output_token_cost"] = or_null(m.output_token_cost);
  out["currency"] = or_null(m.currency);
  out["supports_cache_control"] = or_null(m.supports_cache_control);
  out["reasoning"] = m.reasoning;
  if (m.thinking_preservation_format) out["thinking_preservation_format"] = to_json(*m.thinking_preservation_format);
  if (m.request_params) out["request_params"] = Json(*m.request_params);
  if (m.supports_vision) out["supports_vision"] = *m.supports_vision;
  return out;
}

Result<ThinkingPreservationFormat> from_json(Json& v, Tag<ThinkingPreservationFormat>) {
  if (!v.is_string()) return std::unexpected(base::invalid_type(v, "enum ThinkingPreservationFormat"));
  const auto& s = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < std::size(kPreservationFormats); ++i)
    if (s == kPreservationFormats[i]) return static_cast<ThinkingPreservationFormat>(i);
  return std::unexpected(base::unknown_variant(s, kPreservationFormats));
}

Result<ModelInfo> from_json(Json& v, Tag<ModelInfo>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct ModelInfo"));
  Json *name = nullptr, *resolved = nullptr, *context_limit = nullptr, *input_cost = nullptr, *output_cost = nullptr,
       *currency = nullptr, *cache_control = nullptr, *reasoning = nullptr, *preservation = nullptr,
       *request_params = nullptr, *vision = nullptr;
  for (auto& [k, m] : v.get_ref<Json::object_t&>()) {
    if (k == "name") name = &m;
    else if (k == "resolved_model") resolved = &m;
    else if (k == "context_limit") context_limit = &m;
    else if (k == "input_token_cost") input_cost = &m;
    else if (k == "output_token_cost") output_cost = &m;
    else if (k == "currency") currency = &m;
    else if (k == "supports_cache_control") cache_control = &m;
    else if (k == "reasoning") reasoning = &m;
    else if (k == "thinking_preservation_format") preservation = &m;
    else if (k == "request_params") request_params = &m;
    else if (k == "supports_vision") vision = &m;
  }
  ModelInfo info;
  info.name = NUVEX_TRY(base::take_required_string(name, "name"));
  info.resolved_model = NUVEX_TRY(base::take_optional_string(resolved));
  if (present(context_limit)) info.context_limit = NUVEX_TRY(base::read_u64(*context_limit));
  if (present(input_cost)) info.input_token_cost = NUVEX_TRY(base::read_f64(*input_cost));
  if (present(output_cost)) info.output_token_cost = NUVEX_TRY(base::read_f64(*output_cost));
  info.currency = NUVEX_TRY(base::take_optional_string(currency));
  if (present(cache_control)) info.supports_cache_control = NUVEX_TRY(base::read_bool(*cache_control));
  if (present(reasoning)) info.reasoning = NUVEX_TRY(base::read_bool(*reasoning));
  if (present(preservation))
    info.thinking_preservation_format = NUVEX_TRY(from_json(*preservation, Tag<ThinkingPreservationFormat>{}));
  if (auto params = NUVEX_TRY(base::take_optional_object(request_params)))
    info.request_params = std::move(params->get_ref<Json::object_t&>());
  if (present(vision)) info.supports_vision = NUVEX_TRY(base::read_bool(*vision));
  return info;
}

}  // namespace nuvex::provider_types
