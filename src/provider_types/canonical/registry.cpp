#include "provider_types/canonical/registry.hpp"

#include <mutex>

#include <fmt/format.h>
#include <zstd.h>

#include "base/utf8.hpp"
#include "provider_types/canonical/bundled_data.hpp"

namespace nuvex::canonical {

namespace {

// The active catalog, or the error met loading the built-in one. The mutex
// guards only the handle: readers copy it and let go, so nobody waits on a
// reader, and a failing holder cannot leave the catalog unusable.
struct ActiveRegistry {
  std::mutex mutex;
  std::optional<Result<CanonicalModelRegistryGuard>> current;  // nullopt until first use
};

ActiveRegistry& active_registry() {
  static ActiveRegistry active;
  return active;
}

Result<std::string> decompress(std::string_view compressed) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!ctx) return base::fail("out of memory");
  std::string out;
  const unsigned long long size = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
  if (size != ZSTD_CONTENTSIZE_UNKNOWN && size != ZSTD_CONTENTSIZE_ERROR) out.reserve(size);
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  std::size_t last = 0;
  while (in.pos < in.size) {
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(last)) return base::fail(ZSTD_getErrorName(last));
    out.append(chunk.data(), o.pos);
  }
  // Input used up with a frame still open: the data was cut short.
  while (last != 0) {
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(last)) return base::fail(ZSTD_getErrorName(last));
    out.append(chunk.data(), o.pos);
    if (o.pos == 0) return base::fail("truncated input");
  }
  return out;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = base::decode_code_point(text, pos);
    if (!d.valid) return pos;
    pos += d.size;
  }
  return std::nullopt;
}

Result<CanonicalModelRegistryGuard> load_builtin() {
  auto text = decompress(bundled_catalog_zstd());
  if (!text)
    return std::unexpected(
        base::Error("Failed to decompress bundled canonical models JSON").caused_by(std::move(text).error()));
  if (auto bad = first_invalid_utf8(*text))
    return base::fail(fmt::format("invalid utf-8 sequence from index {}", *bad));
  auto registry = CanonicalModelRegistry::from_json(*text);
  if (!registry) return std::unexpected(std::move(registry).error());
  return std::make_shared<const CanonicalModelRegistry>(std::move(*registry));
}

// The active value, loading the built-in catalog when nothing is there yet.
// Called with the lock held, so racing first users load it once.
Result<CanonicalModelRegistryGuard>& current_locked(ActiveRegistry& a) {
  if (!a.current) a.current = load_builtin();
  return *a.current;
}

}  // namespace

std::size_t CanonicalModelRegistry::KeyHash::operator()(KeyView k) const {
  const std::size_t h = std::hash<std::string_view>{}(k.first);
  return h ^ (std::hash<std::string_view>{}(k.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

Result<CanonicalModelRegistry> CanonicalModelRegistry::from_json(std::string_view text) {
  auto parsed = [&]() -> Result<Json> {
    Json doc = NUVEX_TRY(base::parse_json(text));
    if (!doc.is_array()) return std::unexpected(base::invalid_type(doc, "a sequence"));
    return doc;
  }();
  if (!parsed)
    return std::unexpected(base::Error("Failed to parse canonical models JSON").caused_by(std::move(parsed).error()));

  std::vector<CanonicalModel> models;
  models.reserve(parsed->size());
  for (auto& item : parsed->get_ref<Json::array_t&>()) {
    auto model = base::read_json_value<CanonicalModel>(item);
    if (!model) {
      auto cause = std::move(model).error().context(fmt::format("model {}", models.size()));
      return std::unexpected(base::Error("Failed to parse canonical models JSON").caused_by(std::move(cause)));
    }
    models.push_back(std::move(*model));
  }
  if (models.empty()) return base::fail("canonical model catalog is empty");

  CanonicalModelRegistry registry;
  registry.models_.reserve(models.size());
  for (auto& m : models) {
    const auto slash = m.id.find('/');
    if (slash == std::string::npos) return base::fail(fmt::format("invalid canonical model id: {}", m.id));
    const std::string_view id = m.id;
    if (registry.find(id.substr(0, slash), id.substr(slash + 1)))
      return base::fail(fmt::format("duplicate canonical model id: {}", m.id));
    Key key{std::string(id.substr(0, slash)), std::string(id.substr(slash + 1))};
    registry.models_.emplace(std::move(key), std::move(m));
  }
  return registry;
}

Result<CanonicalModelRegistryGuard> CanonicalModelRegistry::bundled() {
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
  models_.emplace(Key{std::string(provider), std::string(model)}, std::move(m));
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
  for (const auto& [key, m] : models_)
    if (key.provider == provider) out.push_back(m);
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

Result<CanonicalModelRegistryGuard> replace_active(Result<CanonicalModelRegistryGuard> catalog) {
  auto& a = active_registry();
  std::lock_guard lock(a.mutex);
  auto previous = std::move(current_locked(a));
  a.current = std::move(catalog);
  return previous;
}

}  // namespace nuvex::canonical
