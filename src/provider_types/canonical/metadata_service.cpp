#include "provider_types/canonical/metadata_service.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "provider_types/canonical/name_builder.hpp"
#include "provider_types/canonical/strict_scanner.hpp"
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
bool better(std::string_view candidate_key, const CanonicalModel& candidate, std::string_view current_key,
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

// What one model object said, before the defaults of what it left out.
struct Building {
  CanonicalModel m{};
  std::optional<std::string> name{};
  std::optional<std::vector<Modality>> input{};
  std::optional<std::vector<Modality>> output{};
  std::optional<std::uint64_t> context{};
};

struct Registration {
  std::string name;
  CanonicalModel model;
};

// One provider's models, grouped by the name their key strips to and
// registered in name order once the provider's models are read.
class ProviderModels {
 public:
  void start(std::string_view provider) {
    provider_.assign(provider);
    groups_.clear();
  }

  // `b` has its name.
  void add(std::string_view model_key, Building&& b) {
    CanonicalModel& m = b.m;
    std::string stripped = name_builder::strip_version_suffix(model_key);
    m.id.reserve(provider_.size() + 1 + stripped.size());
    m.id.append(provider_).append("/").append(stripped);
    m.name = std::move(*b.name);
    m.modalities.input = b.input ? std::move(*b.input) : std::vector<Modality>{Modality::Text};
    m.modalities.output = b.output ? std::move(*b.output) : std::vector<Modality>{Modality::Text};
    m.limit.context = b.context.value_or(kDefaultContext);
    if (!m.thinking_mode) m.thinking_mode = default_thinking_mode(m.id);
    // The choice within a name is made as the models come, which gives the
    // same result as comparing them all at once.
    auto [it, inserted] = groups_.try_emplace(std::move(stripped));
    if (inserted) {
      it->second.key.assign(model_key);
      it->second.model = std::move(m);
    } else if (better(model_key, m, it->second.key, it->second.model)) {
      it->second.key.assign(model_key);
      it->second.model = std::move(m);
    }
  }

  // The chosen models in name order, for registering later.
  void take(std::vector<Registration>& out) {
    out.reserve(out.size() + groups_.size());
    while (!groups_.empty()) {
      auto node = groups_.extract(groups_.begin());
      out.push_back({std::move(node.key()), std::move(node.mapped().model)});
    }
  }

  void register_into(CanonicalModelRegistry& registry) {
    for (auto& [name, choice] : groups_) registry.register_model(provider_, name, std::move(choice.model));
    groups_.clear();
  }

 private:
  std::string provider_;
  std::map<std::string, Choice, std::less<>> groups_;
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
        models_.start(provider_);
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
    models_.add(model_key_, std::move(model_));
  }

  void flush() {
    if (!failure_) models_.register_into(registry_);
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
  ProviderModels models_;
  std::optional<base::Error> failure_;
  CanonicalModelRegistry registry_;
};

// The document scanned in place. Anything the conversion would refuse ends
// the scan at once without a reason: the event reader above reads such a
// document again and names the fault. Both share how a model is built from
// what its object says and how one is chosen per name.
//
// Each provider's value is cut out of the top-level object unchecked and
// then scanned on its own, several at once for a large document; the models
// are registered afterwards in document order, so the result is the one a
// single pass gives, also where two provider keys share a name.
class ProviderScan {
 public:
  // `value`: the provider's value, inside the top-level object.
  explicit ProviderScan(std::string_view value) : s_(value, 1) {}

  // The provider's models in name order; false when the scan gave up.
  bool run(std::string_view name, std::vector<Registration>& out) && {
    out_ = &out;
    if (!(s_.peek() == '{' ? provider(name) : s_.skip())) return false;
    return s_.finish();
  }

 private:
  using Number = detail::StrictScanner::Number;

  bool starts_number() {
    const char c = s_.peek();
    return c == '-' || (c >= '0' && c <= '9');
  }

  bool provider(std::string_view name) {
    auto members = s_.object();
    std::string_view key;
    while (members.next(key))
      if (!(key == "models" && s_.peek() == '{' ? models(name) : s_.skip())) return false;
    return !s_.failed();
  }

  bool models(std::string_view provider) {
    models_.start(provider);
    auto members = s_.object();
    std::string_view key;
    while (members.next(key)) {
      Building b;
      if (s_.peek() != '{' || !model(b) || !b.name) return false;
      models_.add(key, std::move(b));
    }
    if (s_.failed()) return false;
    models_.take(*out_);
    return true;
  }

  bool text(std::optional<std::string>& out) {
    std::string_view v;
    if (!s_.string(v)) return false;
    out.emplace(v);
    return true;
  }

  bool flag(std::optional<bool>& out) {
    bool v = false;
    if (!s_.boolean(v)) return false;
    out = v;
    return true;
  }

  bool model(Building& b) {
    CanonicalModel& m = b.m;
    auto members = s_.object();
    std::string_view key;
    while (members.next(key)) {
      const char c = s_.peek();
      const bool is_text = c == '"';
      const bool is_bool = c == 't' || c == 'f';
      const bool is_object = c == '{';
      bool ok = true;
      if (key == "name" && is_text) ok = text(b.name);
      else if (key == "family" && is_text) ok = text(m.family);
      else if (key == "knowledge" && is_text) ok = text(m.knowledge);
      else if (key == "release_date" && is_text) ok = text(m.release_date);
      else if (key == "last_updated" && is_text) ok = text(m.last_updated);
      else if (key == "thinking_mode" && is_text) {
        std::string_view v;
        ok = s_.string(v);
        m.thinking_mode = parse_thinking_mode(v);
      } else if (key == "attachment" && is_bool) ok = flag(m.attachment);
      else if (key == "reasoning" && is_bool) ok = flag(m.reasoning);
      else if (key == "temperature" && is_bool) ok = flag(m.temperature);
      else if (key == "open_weights" && is_bool) ok = flag(m.open_weights);
      else if (key == "tool_call" && is_bool) ok = s_.boolean(m.tool_call);
      else if (key == "modalities" && is_object) ok = modalities(b);
      else if (key == "cost" && is_object) ok = cost(m.cost);
      else if (key == "limit" && is_object) ok = limit(b);
      else ok = s_.skip();
      if (!ok) return false;
    }
    return !s_.failed();
  }

  bool modalities(Building& b) {
    auto members = s_.object();
    std::string_view key;
    while (members.next(key)) {
      auto* list = key == "input" ? &b.input : key == "output" ? &b.output : nullptr;
      if (list == nullptr || s_.peek() != '[') {
        if (!s_.skip()) return false;
        continue;
      }
      auto& out = list->emplace();
      auto elements = s_.array();
      while (elements.next()) {
        if (s_.peek() != '"') {
          if (!s_.skip()) return false;
          continue;
        }
        std::string_view v;
        if (!s_.string(v)) return false;
        if (auto mode = parse_modality(v)) out.push_back(*mode);
      }
    }
    return !s_.failed();
  }

  bool cost(Pricing& cost) {
    auto members = s_.object();
    std::string_view key;
    while (members.next(key)) {
      std::optional<double>* price = key == "input"         ? &cost.input
                                     : key == "output"      ? &cost.output
                                     : key == "cache_read"  ? &cost.cache_read
                                     : key == "cache_write" ? &cost.cache_write
                                                            : nullptr;
      Number n;
      if (price == nullptr || !starts_number()) {
        if (!s_.skip()) return false;
      } else if (!s_.number(n)) {
        return false;
      } else {
        *price = n.as_double();
      }
    }
    return !s_.failed();
  }

  bool limit(Building& b) {
    auto members = s_.object();
    std::string_view key;
    while (members.next(key)) {
      std::optional<std::uint64_t>* count = key == "context" ? &b.context
                                            : key == "output" ? &b.m.limit.output
                                                              : nullptr;
      Number n;
      std::uint64_t value = 0;
      if (count == nullptr || !starts_number()) {
        if (!s_.skip()) return false;
      } else if (!s_.number(n)) {
        return false;
      } else if (n.as_count(value)) {
        *count = value;
      }
    }
    return !s_.failed();
  }

  detail::StrictScanner s_;
  ProviderModels models_;
  std::vector<Registration>* out_ = nullptr;
};

// Below this size a document is scanned on the calling thread alone: the
// threads would cost more than they save.
constexpr std::size_t kParallelFrom = std::size_t{1} << 20;
constexpr unsigned kMaxWorkers = 8;

struct ProviderSlice {
  std::string_view name;
  std::string_view value;
  std::vector<Registration> models{};
  bool ok = false;
};

void scan_slices(std::vector<ProviderSlice>& slices, std::size_t document_size) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> gave_up{false};
  const auto work = [&] {
    for (std::size_t i; !gave_up.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < slices.size();) {
      ProviderSlice& slice = slices[i];
      try {
        slice.ok = ProviderScan(slice.value).run(slice.name, slice.models);
      } catch (const std::exception&) {
        slice.ok = false;  // the event reader meets the same condition and reports it
      }
      if (!slice.ok) gave_up.store(true, std::memory_order_relaxed);
    }
  };
  std::size_t workers = 1;
  if (document_size >= kParallelFrom)
    workers = std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), kMaxWorkers, slices.size()});
  std::vector<std::thread> threads;
  for (std::size_t w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: the rest is scanned here
    }
  }
  work();
  for (auto& t : threads) t.join();
}

std::optional<CanonicalModelRegistry> scan_document(std::string_view text) {
  detail::StrictScanner top(text);
  if (top.peek() != '{') return std::nullopt;
  std::vector<ProviderSlice> slices;
  auto members = top.object();
  std::string_view key;
  while (members.next(key)) {
    std::string_view value;
    if (!top.raw(value)) return std::nullopt;
    slices.push_back({.name = provider_name(key), .value = value});
  }
  if (!top.finish() || slices.empty()) return std::nullopt;

  scan_slices(slices, text.size());
  std::size_t total = 0;
  for (const auto& slice : slices) {
    if (!slice.ok) return std::nullopt;
    total += slice.models.size();
  }
  if (total == 0) return std::nullopt;
  CanonicalModelRegistry registry;
  registry.reserve(total);
  for (auto& slice : slices)
    for (auto& r : slice.models) registry.register_model(slice.name, r.name, std::move(r.model));
  return registry;
}

}  // namespace

namespace detail {

std::optional<CanonicalModelRegistry> scan_metadata_service(std::string_view text) { return scan_document(text); }

base::Result<CanonicalModelRegistry> read_metadata_service(std::string_view text) {
  MetadataReader reader(text.size());
  auto syntax = reader.run(text);
  return std::move(reader).finish(std::move(syntax));
}

}  // namespace detail

base::Result<CanonicalModelRegistry> from_metadata_service(std::string_view text) {
  if (auto registry = detail::scan_metadata_service(text)) return std::move(*registry);
  return detail::read_metadata_service(text);
}

}  // namespace nuvex::canonical
