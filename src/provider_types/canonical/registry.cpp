#include "provider_types/canonical/registry.hpp"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "provider_types/canonical/builtin_tables.hpp"
#include "provider_types/canonical/strict_sax.hpp"

namespace nuvex::canonical {

namespace {

// The active catalog, or the error met loading the built-in one. The mutex
// guards only the handle: readers copy it and let go, so nobody waits on a
// reader, and a failing holder cannot leave the catalog unusable.
struct ActiveRegistry {
  std::mutex mutex;
  std::optional<Result<CanonicalModelRegistryGuard>> current;  // nullopt until first use
};

// Never destroyed: freeing a catalog of ten thousand models one by one at
// exit would take longer than a whole short run's other exit work, and the
// process hands the memory back anyway.
ActiveRegistry& active_registry() {
  static ActiveRegistry* const active = new ActiveRegistry;
  return *active;
}

// The deferred first load. `armed` lets every lookup after it skip the lock.
struct DeferredLoad {
  std::mutex mutex;
  std::function<void()> load;
  std::atomic<bool> armed{false};
};

DeferredLoad& deferred_load() {
  static DeferredLoad deferred;
  return deferred;
}

Result<CanonicalModelRegistryGuard> load_builtin() {
  return std::make_shared<const CanonicalModelRegistry>(CanonicalModelRegistry::built_in());
}

// The active value, loading the built-in catalog when nothing is there yet.
// Called with the lock held, so racing first users load it once.
Result<CanonicalModelRegistryGuard>& current_locked(ActiveRegistry& a) {
  if (!a.current) a.current = load_builtin();
  return *a.current;
}

}  // namespace

namespace detail {

// The catalog read in one pass of the JSON library's events, each model built
// as its members come and registered at once, with the refusals a reader of
// the whole tree makes: when a record breaks several rules, the error is that
// of its first member in declaration order, and a syntax error anywhere in
// the text beats every other failure, so each failure is kept until the text
// has been read.
class CatalogReader : public detail::StrictSax<CatalogReader> {
 public:
  explicit CatalogReader(std::size_t size) : StrictSax(size) {}

  Result<CanonicalModelRegistry> finish(std::optional<base::Error> syntax) && {
    if (syntax) return std::unexpected(unparsed(std::move(*syntax)));
    if (top_error_) return std::unexpected(unparsed(std::move(*top_error_)));
    if (failure_) return std::unexpected(unparsed(std::move(*failure_)));
    if (count_ == 0) return base::fail("canonical model catalog is empty");
    if (id_error_) return std::unexpected(std::move(*id_error_));
    return std::move(registry_);
  }

  // Levels: 0 the array, 1 a model, 2 a model member, 3 a member of
  // "modalities", "cost" or "limit", 4 a modality list item.
  bool enter(bool object) {
    switch (depth()) {
      case 0:
        if (object) top(Json::object());
        return !object;
      case 1:
        if (object && !failure_) {
          model_ = Building{};
          return true;
        }
        if (!failure_)
          element_error(base::invalid_type(Json(object ? Json::object() : Json::array()), "struct CanonicalModel"));
        return false;
      case 2:
        if (object && (field_ == Field::Modalities || field_ == Field::Cost || field_ == Field::Limit)) {
          sub_error_.reset();
          sub_error_at_ = 0;
          context_seen_ = false;
          return true;
        }
        if (field_ != Field::Other) {
          Json placeholder(object ? Json::object() : Json::array());
          field_value(placeholder);
        }
        return false;
      case 3:
        if (!object && field_ == Field::Modalities && sub_ != Sub::None) return true;
        if (sub_ != Sub::None) {
          Json placeholder(object ? Json::object() : Json::array());
          sub_value(placeholder);
        }
        return false;
      default:
        if (sub_ != Sub::None) {
          Json placeholder(object ? Json::object() : Json::array());
          list_item(placeholder);
        }
        return false;
    }
  }

  void key(std::string& k) {
    if (depth() == 2) {
      field_ = field_of(k);
      if (field_ == Field::Id) model_.id_seen = true;
      if (field_ == Field::Name) model_.name_seen = true;
    } else if (depth() == 3) {
      sub_ = sub_of(k);
    }
  }

  void leave() {
    if (depth() == 1) return finish_model();
    if (depth() == 2 && field_ == Field::Limit && !context_seen_) sub_failure(0, base::missing_field("context"));
    if (depth() == 2 && sub_error_) failure(field_, std::move(*sub_error_));
  }

  void text(std::string& s) {
    if (depth() == 4 && sub_ != Sub::None) {
      if (auto m = parse_modality(s)) list().push_back(*m);
      return;
    }
    CanonicalModel& m = model_.m;
    if (depth() == 2) {
      switch (field_) {
        case Field::Other: return;
        case Field::Id: m.id = std::move(s); return;
        case Field::Name: m.name = std::move(s); return;
        case Field::Family: m.family = std::move(s); return;
        case Field::Knowledge: m.knowledge = std::move(s); return;
        case Field::ReleaseDate: m.release_date = std::move(s); return;
        case Field::LastUpdated: m.last_updated = std::move(s); return;
        case Field::ThinkingMode:
          if (auto mode = parse_thinking_mode(s)) {
            m.thinking_mode = mode;
            return;
          }
          break;
        default: break;
      }
    }
    Json v(std::move(s));
    value(std::move(v));
  }

  void value(Json&& v) {
    switch (depth()) {
      case 0: return top(std::move(v));
      case 1:
        if (!failure_) element_error(base::invalid_type(v, "struct CanonicalModel"));
        return;
      case 2: return field_value(v);
      case 3: return sub_value(v);
      default: return list_item(v);
    }
  }

 private:
  // In the order the record declares them, which decides which of several
  // faults of one record is reported.
  enum class Field {
    Id,
    Name,
    Family,
    Attachment,
    Reasoning,
    ThinkingMode,
    ToolCall,
    Temperature,
    Knowledge,
    ReleaseDate,
    LastUpdated,
    Modalities,
    OpenWeights,
    Cost,
    Limit,
    Other,
  };
  static constexpr std::string_view kFieldNames[] = {
      "id",           "name",        "family",    "attachment",   "reasoning",    "thinking_mode",
      "tool_call",    "temperature", "knowledge", "release_date", "last_updated", "modalities",
      "open_weights", "cost",        "limit",
  };
  // Members of "modalities", "cost" and "limit", in their declaration order
  // within each.
  enum class Sub { None, First, Second, Third, Fourth };

  struct Building {
    CanonicalModel m{};
    bool id_seen = false;
    bool name_seen = false;
    std::optional<base::Error> error{};
    Field error_at = Field::Other;
  };

  static Field field_of(std::string_view k) {
    for (std::size_t i = 0; i < std::size(kFieldNames); ++i)
      if (kFieldNames[i] == k) return static_cast<Field>(i);
    return Field::Other;
  }

  Sub sub_of(std::string_view k) const {
    switch (field_) {
      case Field::Modalities: return k == "input" ? Sub::First : k == "output" ? Sub::Second : Sub::None;
      case Field::Limit: return k == "context" ? Sub::First : k == "output" ? Sub::Second : Sub::None;
      case Field::Cost:
        if (k == "input") return Sub::First;
        if (k == "output") return Sub::Second;
        if (k == "cache_read") return Sub::Third;
        if (k == "cache_write") return Sub::Fourth;
        return Sub::None;
      default: return Sub::None;
    }
  }

  std::string_view sub_name() const {
    switch (field_) {
      case Field::Modalities: return sub_ == Sub::First ? "input" : "output";
      case Field::Limit: return sub_ == Sub::First ? "context" : "output";
      default:
        switch (sub_) {
          case Sub::First: return "input";
          case Sub::Second: return "output";
          case Sub::Third: return "cache_read";
          default: return "cache_write";
        }
    }
  }

  static base::Error in_field(std::string_view key, base::Error e) {
    return std::move(e).context(fmt::format("field `{}`", key));
  }
  static base::Error unparsed(base::Error cause) {
    return base::Error("Failed to parse canonical models JSON").caused_by(std::move(cause));
  }

  void top(Json&& v) { top_error_ = base::invalid_type(v, "a sequence"); }

  void element_error(base::Error e) { failure_ = std::move(e).context(fmt::format("model {}", count_)); }

  // Keeps the fault of the earliest member.
  void failure(Field at, base::Error e) {
    if (model_.error && model_.error_at <= at) return;
    model_.error = in_field(kFieldNames[static_cast<std::size_t>(at)], std::move(e));
    model_.error_at = at;
  }
  void sub_failure(std::size_t at, base::Error e) {
    if (sub_error_ && sub_error_at_ <= at) return;
    sub_error_ = std::move(e);
    sub_error_at_ = at;
  }

  // A member of the record, read as the tree reader reads it.
  void field_value(Json& v) {
    CanonicalModel& m = model_.m;
    const auto opt_bool = [&](std::optional<bool>& slot) {
      if (v.is_null()) return;
      if (auto b = base::read_bool(v)) slot = *b;
      else failure(field_, std::move(b).error());
    };
    switch (field_) {
      case Field::Other: return;
      case Field::Id:
      case Field::Name:
      case Field::Family:
      case Field::Knowledge:
      case Field::ReleaseDate:
      case Field::LastUpdated:
        // Only the display name and the id refuse null.
        if (v.is_null() && field_ != Field::Id && field_ != Field::Name) return;
        failure(field_, base::invalid_type(v, "a string"));
        return;
      case Field::Attachment: return opt_bool(m.attachment);
      case Field::Reasoning: return opt_bool(m.reasoning);
      case Field::Temperature: return opt_bool(m.temperature);
      case Field::OpenWeights: return opt_bool(m.open_weights);
      case Field::ToolCall:
        if (v.is_null()) return;
        if (auto b = base::read_bool(v)) m.tool_call = *b;
        else failure(field_, std::move(b).error());
        return;
      case Field::ThinkingMode:
        if (v.is_null()) return;
        if (auto mode = canonical::from_json(v, Tag<ThinkingMode>{})) m.thinking_mode = *mode;
        else failure(field_, std::move(mode).error());
        return;
      case Field::Modalities:
        if (!v.is_null()) failure(field_, canonical::from_json(v, Tag<Modalities>{}).error());
        return;
      case Field::Cost:
        if (!v.is_null()) failure(field_, canonical::from_json(v, Tag<Pricing>{}).error());
        return;
      case Field::Limit:
        if (!v.is_null()) failure(field_, canonical::from_json(v, Tag<Limit>{}).error());
        return;
    }
  }

  void sub_value(Json& v) {
    if (sub_ == Sub::None || v.is_null()) return;
    CanonicalModel& m = model_.m;
    const std::size_t at = static_cast<std::size_t>(sub_);
    if (field_ == Field::Modalities) {
      sub_failure(at, in_field(sub_name(), base::invalid_type(v, "a sequence")));
    } else if (field_ == Field::Cost) {
      auto price = base::read_f64(v);
      if (!price) return sub_failure(at, in_field(sub_name(), std::move(price).error()));
      (sub_ == Sub::First    ? m.cost.input
       : sub_ == Sub::Second ? m.cost.output
       : sub_ == Sub::Third  ? m.cost.cache_read
                             : m.cost.cache_write) = *price;
    } else {
      if (sub_ == Sub::First) context_seen_ = true;
      auto count = base::read_u64(v);
      if (!count) return sub_failure(at, in_field(sub_name(), std::move(count).error()));
      if (sub_ == Sub::First) m.limit.context = *count;
      else m.limit.output = *count;
    }
  }

  std::vector<Modality>& list() { return sub_ == Sub::First ? model_.m.modalities.input : model_.m.modalities.output; }

  void list_item(Json& v) {
    sub_failure(static_cast<std::size_t>(sub_), in_field(sub_name(), base::invalid_type(v, "a string")));
  }

  void finish_model() {
    if (!model_.id_seen) failure(Field::Id, base::missing_field("id"));
    if (!model_.name_seen) failure(Field::Name, base::missing_field("name"));
    if (model_.error) return element_error(std::move(*model_.error));
    ++count_;
    if (id_error_) return;
    CanonicalModel& m = model_.m;
    const auto slash = m.id.find('/');
    if (slash == std::string::npos) {
      id_error_ = base::Error(fmt::format("invalid canonical model id: {}", m.id));
      return;
    }
    const std::string_view id = m.id;
    const std::string_view provider = id.substr(0, slash), model = id.substr(slash + 1);
    if (registry_.find(provider, model)) {
      id_error_ = base::Error(fmt::format("duplicate canonical model id: {}", m.id));
      return;
    }
    // The key is built before `m` moves: both views point into its id.
    CanonicalModelRegistry::Key key{std::string(provider), std::string(model)};
    registry_.insert_new(std::move(key), std::move(m));
  }

  Field field_ = Field::Other;
  Sub sub_ = Sub::None;
  Building model_;
  std::optional<base::Error> sub_error_;
  std::size_t sub_error_at_ = 0;
  bool context_seen_ = false;
  std::size_t count_ = 0;
  std::optional<base::Error> top_error_;
  std::optional<base::Error> failure_;
  std::optional<base::Error> id_error_;
  CanonicalModelRegistry registry_;
};

}  // namespace detail

std::size_t CanonicalModelRegistry::KeyHash::operator()(KeyView k) const {
  const std::size_t h = std::hash<std::string_view>{}(k.first);
  return h ^ (std::hash<std::string_view>{}(k.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

Result<CanonicalModelRegistry> CanonicalModelRegistry::from_json(std::string_view text) {
  detail::CatalogReader reader(text.size());
  auto syntax = reader.run(text);
  return std::move(reader).finish(std::move(syntax));
}

CanonicalModelRegistry CanonicalModelRegistry::built_in() {
  CanonicalModelRegistry registry;
  const auto models = builtin::models();
  registry.reserve(models.size());
  for (const builtin::Model& m : models) {
    const std::string_view id = builtin::text(m.id);
    const auto slash = id.find('/');
    registry.insert_new(Key{std::string(id.substr(0, slash)), std::string(id.substr(slash + 1))}, builtin::to_model(m));
  }
  return registry;
}

Result<CanonicalModelRegistryGuard> CanonicalModelRegistry::bundled() {
  run_deferred_load();
  auto& a = active_registry();
  std::lock_guard lock(a.mutex);
  const auto& current = current_locked(a);
  // The cause chain was already there when the load failed; callers only
  // need to know the catalog is unavailable and why, in one line.
  if (!current) return base::fail(current.error().message());
  return *current;
}

void CanonicalModelRegistry::register_model(std::string_view provider, std::string_view model, CanonicalModel m) {
  if (auto it = models_.find(KeyView(provider, model)); it != models_.end()) {
    it->second = std::move(m);
    return;
  }
  insert_new(Key{std::string(provider), std::string(model)}, std::move(m));
}

void CanonicalModelRegistry::insert_new(Key key, CanonicalModel m) {
  auto names = names_by_provider_.find(std::string_view(key.provider));
  if (names == names_by_provider_.end()) names = names_by_provider_.try_emplace(key.provider).first;
  names->second.push_back(key.model);
  models_.emplace(std::move(key), std::move(m));
}

std::optional<CanonicalModel> CanonicalModelRegistry::get(std::string_view provider, std::string_view model) const {
  if (const auto* m = find(provider, model)) return *m;
  return std::nullopt;
}

const CanonicalModel* CanonicalModelRegistry::find(std::string_view provider, std::string_view model) const {
  auto it = models_.find(KeyView(provider, model));
  return it == models_.end() ? nullptr : &it->second;
}

std::vector<CanonicalModel> CanonicalModelRegistry::get_all_models_for_provider(std::string_view provider) const {
  std::vector<CanonicalModel> out;
  const auto names = names_by_provider_.find(provider);
  if (names == names_by_provider_.end()) return out;
  out.reserve(names->second.size());
  for (const auto& name : names->second) out.push_back(*find(provider, name));
  return out;
}

Result<void> activate(CanonicalModelRegistry registry) {
  auto next = std::make_shared<const CanonicalModelRegistry>(std::move(registry));
  auto& a = active_registry();
  CanonicalModelRegistryGuard previous;  // released after the lock
  std::lock_guard lock(a.mutex);
  if (a.current && *a.current) previous = std::move(**a.current);
  a.current = std::move(next);
  return {};
}

void defer_first_load(std::function<void()> load) {
  auto& d = deferred_load();
  std::lock_guard lock(d.mutex);
  d.load = std::move(load);
  d.armed.store(static_cast<bool>(d.load), std::memory_order_release);
}

void run_deferred_load() {
  auto& d = deferred_load();
  // The load itself may read the catalog.
  thread_local bool loading = false;
  if (loading || !d.armed.load(std::memory_order_acquire)) return;
  // Held while the load runs, so that a racing reader waits for the
  // activation instead of reading the catalog it is about to replace.
  std::lock_guard lock(d.mutex);
  if (!d.load) return;
  auto load = std::move(d.load);
  d.load = nullptr;
  loading = true;
  load();
  loading = false;
  d.armed.store(static_cast<bool>(d.load), std::memory_order_release);
}

Result<CanonicalModelRegistryGuard> replace_active(Result<CanonicalModelRegistryGuard> catalog) {
  auto& a = active_registry();
  std::lock_guard lock(a.mutex);
  auto previous = std::move(current_locked(a));
  a.current = std::move(catalog);
  return previous;
}

}  // namespace nuvex::canonical
