#include "mcp_servers/computercontroller/office/zip_package.hpp"

#include <algorithm>
#include <deque>
#include <map>

#include <fmt/format.h>

#include "mcp_servers/computercontroller/office/zip_api.hpp"

namespace nuvex::mcp_servers::computercontroller::office {

struct ZipPackage::State {
  const ZipApi* api = nullptr;
  // The archive's bytes: read by the source, rewritten by it on close.
  std::string original;
  zip_source_t* source = nullptr;
  zip_t* archive = nullptr;
  // Bytes handed to libzip by `put`, which it reads only when closing.
  std::deque<std::string> pending;
  std::map<std::string, std::size_t, std::less<>> put_index;
  std::uint64_t total_read = 0;

  ~State() {
    if (archive) api->discard(archive);
    if (source) api->source_free(source);
  }
};

namespace {

std::string error_text(const ZipApi& api, zip_error_t& error) {
  std::string text = api.error_strerror(&error);
  api.error_fini(&error);
  return text;
}

}  // namespace

ZipPackage::ZipPackage(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipPackage::ZipPackage(ZipPackage&&) noexcept = default;
ZipPackage& ZipPackage::operator=(ZipPackage&&) noexcept = default;
ZipPackage::~ZipPackage() = default;

base::Result<ZipPackage> ZipPackage::open(std::string bytes) {
  const ZipApi* api = NUVEX_TRY(zip_api());
  auto state = std::make_unique<State>();
  state->api = api;
  state->original = std::move(bytes);
  zip_error_t error;
  api->error_init(&error);
  state->source = api->source_buffer_create(state->original.data(), state->original.size(), 0, &error);
  if (!state->source) return base::fail(error_text(*api, error));
  // Kept past zip_close, which writes the new archive into it.
  api->source_keep(state->source);
  state->archive = api->open_from_source(state->source, 0, &error);
  if (!state->archive) return base::fail(error_text(*api, error));
  api->error_fini(&error);
  zip_int64_t count = api->get_num_entries(state->archive, 0);
  if (count < 0) return base::fail("cannot count the entries of the archive");
  if (static_cast<std::uint64_t>(count) > kMaxEntries)
    return base::fail(fmt::format("the archive holds {} entries; at most {} are read", count, kMaxEntries));
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = api->get_name(state->archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    names.emplace_back(name ? name : "");
  }
  ZipPackage package(std::move(state));
  package.names_ = std::move(names);
  return package;
}

base::Result<ZipPackage> ZipPackage::create() {
  const ZipApi* api = NUVEX_TRY(zip_api());
  auto state = std::make_unique<State>();
  state->api = api;
  zip_error_t error;
  api->error_init(&error);
  state->source = api->source_buffer_create(nullptr, 0, 0, &error);
  if (!state->source) return base::fail(error_text(*api, error));
  api->source_keep(state->source);
  state->archive = api->open_from_source(state->source, ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!state->archive) return base::fail(error_text(*api, error));
  api->error_fini(&error);
  return ZipPackage(std::move(state));
}

bool ZipPackage::contains(std::string_view name) const {
  return std::ranges::find(names_, name) != names_.end();
}

base::Result<std::string> ZipPackage::read(std::string_view name) {
  State& s = *state_;
  if (auto put = s.put_index.find(name); put != s.put_index.end()) return s.pending[put->second];
  auto found = std::ranges::find(names_, name);
  if (found == names_.end()) return base::fail(fmt::format("the package has no part {}", name));
  auto index = static_cast<zip_uint64_t>(found - names_.begin());
  zip_stat_t stat;
  if (s.api->stat_index(s.archive, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
    return base::fail(fmt::format("cannot read the entry {}: {}", name, s.api->error_strerror(s.api->get_error(s.archive))));
  if (stat.size > kMaxPartBytes)
    return base::fail(fmt::format("the part {} inflates to {} bytes; at most {} are read", name, stat.size, kMaxPartBytes));
  if (s.total_read + stat.size > kMaxTotalBytes)
    return base::fail(fmt::format("the package inflates to more than {} bytes", kMaxTotalBytes));
  zip_file_t* file = s.api->fopen_index(s.archive, index, 0);
  if (!file)
    return base::fail(fmt::format("cannot open the entry {}: {}", name, s.api->error_strerror(s.api->get_error(s.archive))));
  std::string bytes(static_cast<std::size_t>(stat.size), '\0');
  std::size_t filled = 0;
  // One byte past the stated size: an entry that inflates to more than its
  // header says is refused instead of read without bound.
  char extra = 0;
  bool overlong = false;
  for (;;) {
    zip_int64_t n = filled < bytes.size() ? s.api->fread(file, bytes.data() + filled, bytes.size() - filled)
                                          : s.api->fread(file, &extra, 1);
    if (n < 0) {
      std::string reason = s.api->error_strerror(s.api->get_error(s.archive));
      s.api->fclose(file);
      return base::fail(fmt::format("cannot inflate the entry {}: {}", name, reason));
    }
    if (n == 0) break;
    if (filled == bytes.size()) {
      overlong = true;
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  s.api->fclose(file);
  if (overlong || filled != bytes.size())
    return base::fail(fmt::format("the entry {} does not inflate to its stated size", name));
  s.total_read += stat.size;
  return bytes;
}

base::Result<void> ZipPackage::put(const std::string& name, std::string bytes) {
  State& s = *state_;
  s.pending.push_back(std::move(bytes));
  const std::string& stored = s.pending.back();
  zip_source_t* part = s.api->source_buffer(s.archive, stored.data(), stored.size(), 0);
  if (!part) return base::fail(s.api->error_strerror(s.api->get_error(s.archive)));
  auto found = std::ranges::find(names_, name);
  if (found != names_.end()) {
    if (s.api->file_replace(s.archive, static_cast<zip_uint64_t>(found - names_.begin()), part, 0) != 0) {
      s.api->source_free(part);
      return base::fail(s.api->error_strerror(s.api->get_error(s.archive)));
    }
  } else {
    if (s.api->file_add(s.archive, name.c_str(), part, ZIP_FL_ENC_UTF_8) < 0) {
      s.api->source_free(part);
      return base::fail(s.api->error_strerror(s.api->get_error(s.archive)));
    }
    names_.push_back(name);
  }
  s.put_index[name] = s.pending.size() - 1;
  return {};
}

base::Result<std::string> ZipPackage::finish() && {
  State& s = *state_;
  if (s.api->close(s.archive) != 0) {
    std::string reason = s.api->error_strerror(s.api->get_error(s.archive));
    return base::fail(reason);
  }
  s.archive = nullptr;
  zip_source_t* src = s.source;
  if (s.api->source_open(src) != 0) return base::fail(s.api->error_strerror(s.api->source_error(src)));
  std::string out;
  if (s.api->source_seek(src, 0, SEEK_END) != 0) {
    s.api->source_close(src);
    return base::fail(s.api->error_strerror(s.api->source_error(src)));
  }
  zip_int64_t size = s.api->source_tell(src);
  (void)s.api->source_seek(src, 0, SEEK_SET);
  if (size < 0) {
    s.api->source_close(src);
    return base::fail(s.api->error_strerror(s.api->source_error(src)));
  }
  out.resize(static_cast<std::size_t>(size));
  std::size_t filled = 0;
  while (filled < out.size()) {
    zip_int64_t n = s.api->source_read(src, out.data() + filled, out.size() - filled);
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  s.api->source_close(src);
  if (filled != out.size()) return base::fail("cannot read the written archive back");
  return out;
}

}  // namespace nuvex::mcp_servers::computercontroller::office
