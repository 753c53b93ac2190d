#include "provider_types/canonical/metadata_service.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "provider_types/canonical/name_builder.hpp"
#include "provider_types/canonical/strict_sax.hpp"

namespace nuvex::canonical {
namespace {

using base::Json;

constexpr std::string_view kServiceName = "metadata service";
constexpr std::uint64_t kDefaultContext = 128000;

// The service names three providers differently from the catalog.
std::string_view provider_name(std::string_view key) {
  if (key == "xai") return "x-ai";
  if (key == "mistral") return "mistralai";
  if (key == "llama") return "meta-llama";
  return key;
}

// Models whose document says nothing of how thinking is switched on.
std::optional<ThinkingMode> default_thinking_mode(std::string_view id) {
  static constexpr std::pair<std::string_view, ThinkingMode> kModes[] = {
      {"anthropic/claude-opus-5", ThinkingMode::Adaptive},
      {"anthropic/claude-opus-4.6", ThinkingMode::Adaptive},
      {"anthropic/claude-opus-4.7", ThinkingMode::Adaptive},
      {"anthropic/claude-opus-4.8", ThinkingMode::Adaptive},
      {"anthropic/claude-sonnet-5", ThinkingMode::Adaptive},
      {"anthropic/claude-sonnet-4.6", ThinkingMode::Adaptive},
      {"anthropic/claude-fable-5", ThinkingMode::AlwaysOnAdaptive},
      {"anthropic/claude-fable-5.1", ThinkingMode::AlwaysOnAdaptive},
      {"anthropic/claude-opus-5.5", ThinkingMode::AlwaysOnAdaptive},
      {"anthropic/claude-haiku-5.5", ThinkingMode::AlwaysOnAdaptive},
      {"anthropic/claude-sonnet-5.5", ThinkingMode::AlwaysOnAdaptive},
  };
  for (const auto& [known, mode] : kModes)
    if (known == id) return mode;
  return std::nullopt;
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A later date beats an earlier one and a present date an absent one.
int compare_dates(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  return *a < *b ? -1 : 1;
}

// Whether `candidate` replaces `current` as the entry of their shared name:
// the shortest key (the undated alias) first, then the freshest entry, then
// the smallest key, so that the choice does not depend on document order.
bool better(const std::string& candidate_key, const CanonicalModel& candidate, const std::string& current_key,
            const CanonicalModel& current) {
  if (candidate_key.size() != current_key.size()) return candidate_key.size() < current_key.size();
  if (int c = compare_dates(candidate.last_updated, current.last_updated); c != 0) return c > 0;
  if (int c = compare_dates(candidate.release_date, current.release_date); c != 0) return c > 0;
  return candidate_key < current_key;
}

struct Choice {
  std::string key;
  CanonicalModel model;
};

}  // namespace

std::vector<Modality> parse_modalities(const Json& model, std::string_view direction) {
  const Json* modalities = member(model, "modalities");
  const Json* list = modalities == nullptr ? nullptr : member(*modalities, direction);
  if (list == nullptr || !list->is_array()) return {Modality::Text};
  std::vector<Modality> out;
  out.reserve(list->size());
  for (const Json& item : *list) {
    if (!item.is_string()) continue;
    if (auto m = parse_modality(item.get_ref<const std::string&>())) out.push_back(*m);
  }
  return out;
}

namespace {

// The document read in one pass of the JSON library's events, each model
// built as its members come and grouped at once, so that no tree of the
// several-megabyte document is ever built. The first failure is kept and
// reported once the whole text has been read, because a syntax error further
// on is what a reader of the whole document would have reported instead.
class MetadataReader : public detail::StrictSax<MetadataReader> {
 public:
  explicit MetadataReader(std::size_t size) : StrictSax(size) {}

  base::Result<CanonicalModelRegistry> finish(std::optional<base::Error> syntax) && {
    if (syntax) return std::unexpected(std::move(*syntax));
    if (!top_is_object_) return base::fail("Expected object in " + std::string(kServiceName) + " response");
    if (providers_ == 0) return empty();
    if (failure_) return std::unexpected(std::move(*failure_));
    if (registry_.size() == 0) return empty();
    return std::move(registry_);
  }

  // Levels: 0 document, 1 provider, 2 provider member, 3 model, 4 model
  // member, 5 member of "modalities"/"cost"/"limit", 6 modality list item.
  bool enter(bool object) {
    switch (depth()) {
      case 0: top_is_object_ = object; return object;
      case 1: return object;
      case 2:
        if (!object || !in_models_key_) return false;
        groups_.clear();
        return true;
      case 3:
        if (object && !failure_) {
          model_ = Building{};
          return true;
        }
        miss_name();
        return false;
      case 4:
        if (object && (field_ == Field::Modalities || field_ == Field::Cost || field_ == Field::Limit)) return true;
        return false;
      case 5:
        if (!object && field_ == Field::Modalities && sub_ != Sub::None) {
          (sub_ == Sub::Input ? model_.input : model_.output).emplace();
          return true;
        }
        return false;
      default: return false;
    }
  }

  void key(std::string& k) {
    switch (depth()) {
      case 1:
        ++providers_;
        provider_key_ = k;
        provider_ = provider_name(provider_key_);
        break;
      case 2: in_models_key_ = k == "models"; break;
      case 3: model_key_ = k; break;
      case 4: field_ = field_of(k); break;
      case 5: sub_ = sub_of(k); break;
      default: break;
    }
  }

  void leave() {
    switch (depth()) {
      case 2: flush(); break;
      case 3: finish_model(); break;
      default: break;
    }
  }

  void text(std::string& s) {
    if (depth() == 3) return miss_name();
    if (depth() == 6) {
      if (auto m = parse_modality(s)) (sub_ == Sub::Input ? model_.input : model_.output)->push_back(*m);
      return;
    }
    if (depth() != 4) return;
    CanonicalModel& m = model_.m;
    switch (field_) {
      case Field::Name: model_.name = std::move(s); break;
      case Field::Family: m.family = std::move(s); break;
      case Field::Knowledge: m.knowledge = std::move(s); break;
      case Field::ReleaseDate: m.release_date = std::move(s); break;
      case Field::LastUpdated: m.last_updated = std::move(s); break;
      case Field::ThinkingMode: m.thinking_mode = parse_thinking_mode(s); break;
      default: break;
    }
  }

  void value(base::Json&& v) {
    if (depth() == 3) return miss_name();
    CanonicalModel& m = model_.m;
    if (depth() == 4) {
      if (!v.is_boolean()) return;
      const bool b = v.get<bool>();
      switch (field_) {
        case Field::Attachment: m.attachment = b; break;
        case Field::Reasoning: m.reasoning = b; break;
        case Field::ToolCall: m.tool_call = b; break;
        case Field::Temperature: m.temperature = b; break;
        case Field::OpenWeights: m.open_weights = b; break;
        default: break;
      }
      return;
    }
    if (depth() != 5 || !v.is_number()) return;
    if (field_ == Field::Cost) {
      const double price = v.get<double>();
      switch (sub_) {
        case Sub::Input: m.cost.input = price; break;
        case Sub::Output: m.cost.output = price; break;
        case Sub::CacheRead: m.cost.cache_read = price; break;
        case Sub::CacheWrite: m.cost.cache_write = price; break;
        default: break;
      }
    } else if (field_ == Field::Limit) {
      // Negative, fractional and too large counts are no count at all.
      std::optional<std::uint64_t> count;
      if (v.is_number_unsigned()) count = v.get<std::uint64_t>();
      else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) count = v.get<std::uint64_t>();
      if (sub_ == Sub::Input) model_.context = count;  // "context"
      else if (sub_ == Sub::Output) m.limit.output = count;
    }
  }

 private:
  enum class Field {
    Other,
    Name,
    Family,
    Attachment,
    Reasoning,
    ToolCall,
    Temperature,
    OpenWeights,
    ThinkingMode,
    Knowledge,
    ReleaseDate,
    LastUpdated,
    Modalities,
    Cost,
    Limit,
  };
  // Members of "modalities" ("input", "output"), "cost" (all four) and
  // "limit" ("context" read as Input, "output").
  enum class Sub { None, Input, Output, CacheRead, CacheWrite };

  struct Building {
    CanonicalModel m{};
    std::optional<std::string> name{};
    std::optional<std::vector<Modality>> input{};
    std::optional<std::vector<Modality>> output{};
    std::optional<std::uint64_t> context{};
  };

  static Field field_of(std::string_view k) {
    static constexpr std::pair<std::string_view, Field> kFields[] = {
        {"name", Field::Name},
        {"family", Field::Family},
        {"attachment", Field::Attachment},
        {"reasoning", Field::Reasoning},
        {"tool_call", Field::ToolCall},
        {"temperature", Field::Temperature},
        {"open_weights", Field::OpenWeights},
        {"thinking_mode", Field::ThinkingMode},
        {"knowledge", Field::Knowledge},
        {"release_date", Field::ReleaseDate},
        {"last_updated", Field::LastUpdated},
        {"modalities", Field::Modalities},
        {"cost", Field::Cost},
        {"limit", Field::Limit},
    };
    for (const auto& [name, f] : kFields)
      if (name == k) return f;
    return Field::Other;
  }

  Sub sub_of(std::string_view k) const {
    switch (field_) {
      case Field::Modalities: return k == "input" ? Sub::Input : k == "output" ? Sub::Output : Sub::None;
      case Field::Limit: return k == "context" ? Sub::Input : k == "output" ? Sub::Output : Sub::None;
      case Field::Cost:
        if (k == "input") return Sub::Input;
        if (k == "output") return Sub::Output;
        if (k == "cache_read") return Sub::CacheRead;
        if (k == "cache_write") return Sub::CacheWrite;
        return Sub::None;
      default: return Sub::None;
    }
  }

  static base::Result<CanonicalModelRegistry> empty() {
    return base::fail(std::string(kServiceName) + " catalog is empty");
  }

  // A model that is no object, or one without a string "name".
  void miss_name() {
    if (!failure_) failure_ = base::Error("Model " + model_key_ + " missing name");
  }

  void finish_model() {
    if (failure_) return;
    if (!model_.name) return miss_name();
    CanonicalModel& m = model_.m;
    std::string stripped = name_builder::strip_version_suffix(model_key_);
    m.id = std::string(provider_) + "/" + stripped;
    m.name = std::move(*model_.name);
    m.modalities.input = model_.input ? std::move(*model_.input) : std::vector<Modality>{Modality::Text};
    m.modalities.output = model_.output ? std::move(*model_.output) : std::vector<Modality>{Modality::Text};
    m.limit.context = model_.context.value_or(kDefaultContext);
    if (!m.thinking_mode) m.thinking_mode = default_thinking_mode(m.id);
    // The choice within a name is made as the models come, which gives the
    // same result as comparing them all at once.
    auto [it, inserted] = groups_.try_emplace(std::move(stripped), Choice{model_key_, {}});
    if (inserted) {
      it->second.model = std::move(m);
    } else if (better(model_key_, m, it->second.key, it->second.model)) {
      it->second = Choice{model_key_, std::move(m)};
    }
  }

  // Registered in name order, once the provider's models are read.
  void flush() {
    if (failure_) return;
    for (auto& [name, choice] : groups_) registry_.register_model(provider_, name, std::move(choice.model));
    groups_.clear();
  }

  bool top_is_object_ = false;
  std::size_t providers_ = 0;
  std::string provider_key_;
  std::string_view provider_;  // into provider_key_ or a constant
  bool in_models_key_ = false;
  std::string model_key_;
  Field field_ = Field::Other;
  Sub sub_ = Sub::None;
  Building model_;
  std::map<std::string, Choice, std::less<>> groups_;
  std::optional<base::Error> failure_;
  CanonicalModelRegistry registry_;
};

}  // namespace

base::Result<CanonicalModelRegistry> from_metadata_service(std::string_view text) {
  MetadataReader reader(text.size());
  auto syntax = reader.run(text);
  return std::move(reader).finish(std::move(syntax));
}

}  // namespace nuvex::canonical
