#pragma once

// The canonical model catalog: what is known about a model independent of
// the provider that serves it, keyed by (provider key, model name), which is
// the canonical id "provider/model" split at its first "/".
//
// One catalog is active per process. It starts as the built-in one, loaded
// on first use, and is replaced whole by `activate` (a cached or refreshed
// copy). A reader holds an immutable snapshot, so an activation never waits
// for readers and a reader never sees a half-replaced catalog.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "provider_types/canonical/model.hpp"

namespace nuvex::canonical {

class CanonicalModelRegistry;
namespace detail {
class CatalogReader;
}
// Read access to the catalog that was active when it was taken, for as long
// as it is held.
using CanonicalModelRegistryGuard = std::shared_ptr<const CanonicalModelRegistry>;

class CanonicalModelRegistry {
 public:
  // A JSON array of models; each is registered under its id split at the
  // first "/". An empty array, a repeated id or an id without "/" fails the
  // whole load.
  static Result<CanonicalModelRegistry> from_json(std::string_view text);
  // The catalog compiled into the program (data/catalog.json, turned into
  // tables by the build), built afresh, in the file's order.
  static CanonicalModelRegistry built_in();
  // The active catalog, loading the built-in one on first use. A built-in
  // catalog that failed to load fails every call (with its top-level
  // message) until something is activated.
  static Result<CanonicalModelRegistryGuard> bundled();

  // Inserts `m` under the pair, replacing a model already there.
  void register_model(std::string_view provider, std::string_view model, CanonicalModel m);
  // Room for `models` models, for a caller that knows how many come.
  void reserve(std::size_t models) { models_.reserve(models); }
  // Exact, case-sensitive match of both parts.
  std::optional<CanonicalModel> get(std::string_view provider, std::string_view model) const;
  const CanonicalModel* find(std::string_view provider, std::string_view model) const;
  // Copies, in the order they were first registered.
  std::vector<CanonicalModel> get_all_models_for_provider(std::string_view provider) const;
  std::size_t size() const { return models_.size(); }

 private:
  friend class detail::CatalogReader;
  struct Key {
    std::string provider;
    std::string model;
  };
  using KeyView = std::pair<std::string_view, std::string_view>;
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const Key& k) const { return (*this)(KeyView(k.provider, k.model)); }
    std::size_t operator()(KeyView k) const;
  };
  struct KeyEqual {
    using is_transparent = void;
    static KeyView view(const Key& k) { return {k.provider, k.model}; }
    static KeyView view(KeyView k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return view(a) == view(b);
    }
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Adds a pair known to be new.
  void insert_new(Key key, CanonicalModel m);

  std::unordered_map<Key, CanonicalModel, KeyHash, KeyEqual> models_;
  // The model names of each provider key: listing a provider's models
  // (done for every declared provider) must not walk a catalog of tens of
  // thousands of records each time.
  std::unordered_map<std::string, std::vector<std::string>, NameHash, std::equal_to<>> names_by_provider_;
};

// Makes `registry` the active catalog, also in place of a built-in catalog
// that failed to load.
Result<void> activate(CanonicalModelRegistry registry);

// Work that must run before the active catalog is first read, such as
// activating a copy cached by an earlier run: it runs once, on the first call
// of `bundled` or of `run_deferred_load`, whichever comes first, and every
// other caller waits until it has finished. A newer deferral replaces one
// that has not run yet.
void defer_first_load(std::function<void()> load);
void run_deferred_load();

// For tests: makes `catalog` (or a failure to load one) active and returns
// what was active before.
Result<CanonicalModelRegistryGuard> replace_active(Result<CanonicalModelRegistryGuard> catalog);

}  // namespace nuvex::canonical
