#pragma once

// The cached copy of the model-metadata service's document and its refresh:
// the document is kept in the service's own form in a cache folder, with the
// entity tag of its download, and converted again on every read. Writes go
// through a temporary file and a rename, so a reader (this process at its
// next start, or another process) always finds a whole document.

#include <filesystem>
#include <string_view>

#include "base/cancellation.hpp"
#include "base/error.hpp"

namespace nuvex::canonical {

inline constexpr std::string_view kCatalogDocumentFile = "model_catalog_api.json";
inline constexpr std::string_view kCatalogEtagFile = "model_catalog_api.etag";
inline constexpr std::size_t kCatalogSizeCap = std::size_t{32} << 20;

// Activates the cached document of `folder`: true when it did, false when
// there is no cached document; an unreadable or unconvertible one is an error
// and leaves the active catalog as it was.
base::Result<bool> load_cached_catalog(const std::filesystem::path& folder);

// Downloads the document at `url` and, when it converts, stores it in
// `folder` and activates it. `revalidate` allows asking with the stored
// entity tag: only a caller that activated the cached copy may, since a 304
// would otherwise keep a cached copy that never loads. A 304 changes nothing.
// `user_agent` names the program asking (it knows its version; this layer
// does not).
base::Result<void> refresh_remote_catalog(const std::filesystem::path& folder, std::string_view url, bool revalidate,
                                          std::string_view user_agent, const base::CancellationToken& token = {});

// Replaces `path` with `bytes` through "<stem>.tmp-<uuid>" beside it, so that
// several processes refreshing at once never share a temporary file.
base::Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes);

}  // namespace nuvex::canonical
