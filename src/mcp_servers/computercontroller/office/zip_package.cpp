#include "mcp_servers/computercontroller/office/zip_package.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "mcp_servers/computercontroller/office/zip_api.hpp"

namespace nuvex::mcp_servers::computercontroller::office {

struct ZipPackage::State {
  const ZipApi* api = nullptr;
  // The archive's bytes, which the source reads in place.
  std::string original;
  zip_source_t* source = nullptr;
  zip_t* archive = nullptr;
  // How many of the names are the original archive's entries (in its
  // order); later ones were added by `put`.
  std::size_t original_entries = 0;
  std::map<std::string, std::string, std::less<>> puts;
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
  // Held by the package as well as by the archive, so that it is freed
  // once whatever becomes of the archive.
  api->source_keep(state->source);
  // Read only: a change is written into a new archive (see finish).
  state->archive = api->open_from_source(state->source, ZIP_RDONLY, &error);
  if (!state->archive) {
    // A failed open leaves the source with the reference meant for the archive.
    api->source_free(state->source);
    return base::fail(error_text(*api, error));
  }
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
  state->original_entries = names.size();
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
  if (!state->archive) {
    // A failed open leaves the source with the reference meant for the archive.
    api->source_free(state->source);
    return base::fail(error_text(*api, error));
  }
  api->error_fini(&error);
  return ZipPackage(std::move(state));
}

bool ZipPackage::contains(std::string_view name) const {
  return std::ranges::find(names_, name) != names_.end();
}

base::Result<std::string> ZipPackage::read(std::string_view name) {
  if (auto put = state_->puts.find(name); put != state_->puts.end()) return put->second;
  PackedPart part = NUVEX_TRY(take(name));
  std::string bytes;
  base::Result<void> inflated;
  // Filled by the inflation, so not zeroed first.
  bytes.resize_and_overwrite(part.size(), [&](char* data, std::size_t size) {
    inflated = part.inflate_into(data, [](void*, std::size_t) {}, nullptr);
    return inflated ? size : 0;
  });
  NUVEX_TRY(std::move(inflated));
  return bytes;
}

base::Result<PackedPart> ZipPackage::take(std::string_view name) {
  State& s = *state_;
  PackedPart part;
  part.name_ = std::string(name);
  if (auto put = s.puts.find(name); put != s.puts.end()) {
    part.bytes_ = put->second;
    part.size_ = part.bytes_.size();
    return part;
  }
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
  part.size_ = static_cast<std::size_t>(stat.size);

  // Deflated and stored entries, nearly all there are, are taken as they
  // stand and inflated here in one stream: libzip's reader would inflate
  // them in small steps through layers that copy the data again. Others go
  // through libzip whole.
  constexpr zip_uint64_t kPlain = ZIP_STAT_COMP_METHOD | ZIP_STAT_COMP_SIZE | ZIP_STAT_ENCRYPTION_METHOD;
  const bool raw = (stat.valid & kPlain) == kPlain && stat.encryption_method == ZIP_EM_NONE &&
                   (stat.comp_method == ZIP_CM_DEFLATE || stat.comp_method == ZIP_CM_STORE) &&
                   stat.comp_size <= kMaxTotalBytes;
  zip_file_t* file = s.api->fopen_index(s.archive, index, raw ? ZIP_FL_COMPRESSED : 0);
  if (!file)
    return base::fail(fmt::format("cannot open the entry {}: {}", name, s.api->error_strerror(s.api->get_error(s.archive))));
  const std::size_t expected = raw ? static_cast<std::size_t>(stat.comp_size) : part.size_;
  std::string& bytes = part.bytes_;
  bytes.resize(expected);
  std::size_t filled = 0;
  // One byte past the expected size: an entry that inflates to more than its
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
  if (raw) {
    part.form_ = stat.comp_method == ZIP_CM_DEFLATE ? PackedPart::Form::Deflated : PackedPart::Form::Whole;
    part.check_crc_ = (stat.valid & ZIP_STAT_CRC) != 0;
    part.crc_ = stat.crc;
  }
  s.total_read += stat.size;
  return part;
}

base::Result<void> PackedPart::inflate_into(char* out, void (*arrived)(void* context, std::size_t count),
                                            void* context) const {
  auto checked = [&](std::uint32_t crc) -> base::Result<void> {
    if (check_crc_ && crc != crc_) return base::fail(fmt::format("the entry {} fails its checksum", name_));
    return {};
  };
  if (form_ == Form::Whole) {
    if (bytes_.size() != size_) return base::fail(fmt::format("the entry {} does not inflate to its stated size", name_));
    NUVEX_TRY(checked(static_cast<std::uint32_t>(
        ::crc32_z(0, reinterpret_cast<const Bytef*>(bytes_.data()), bytes_.size()))));
    std::memcpy(out, bytes_.data(), size_);
    arrived(context, size_);
    return {};
  }
  z_stream z{};
  if (::inflateInit2(&z, -MAX_WBITS) != Z_OK) return base::fail(fmt::format("cannot inflate the entry {}", name_));
  struct End {
    z_stream& z;
    ~End() { ::inflateEnd(&z); }
  } end{z};
  // Pieces large enough that zlib's copy of each into its window costs
  // little, small enough that a reader waiting on them starts soon.
  constexpr std::size_t kPiece = 256 << 10;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes_.data()));
  std::size_t input_left = bytes_.size();
  // zlib counts input in 32-bit amounts.
  auto feed = [&] {
    if (z.avail_in == 0 && input_left > 0) {
      z.avail_in = static_cast<uInt>(std::min<std::size_t>(input_left, 1u << 30));
      input_left -= z.avail_in;
    }
  };
  auto damaged = [&] {
    return base::fail(fmt::format("cannot inflate the entry {}: {}", name_, z.msg ? z.msg : "damaged data"));
  };
  auto wrong_size = [&] { return base::fail(fmt::format("the entry {} does not inflate to its stated size", name_)); };
  // What a call that made no progress means: the data ended before the
  // stream did, or it is damaged.
  auto stuck = [&](int rc) { return rc == Z_BUF_ERROR && z.avail_in == 0 && input_left == 0 ? wrong_size() : damaged(); };
  std::size_t done = 0;
  uLong crc = ::crc32_z(0, nullptr, 0);
  int rc = Z_OK;
  while (done < size_) {
    auto* piece = reinterpret_cast<Bytef*>(out + done);
    z.next_out = piece;
    z.avail_out = static_cast<uInt>(std::min(kPiece, size_ - done));
    feed();
    rc = ::inflate(&z, Z_NO_FLUSH);
    if (const auto got = static_cast<std::size_t>(z.next_out - piece)) {
      crc = ::crc32_z(crc, piece, got);
      done += got;
      arrived(context, done);
    }
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) return stuck(rc);
  }
  // The stated size is reached: the stream must end without another byte.
  while (rc != Z_STREAM_END) {
    Bytef extra = 0;
    z.next_out = &extra;
    z.avail_out = 1;
    feed();
    rc = ::inflate(&z, Z_NO_FLUSH);
    if (z.avail_out == 0) return wrong_size();
    if (rc != Z_OK && rc != Z_STREAM_END) return stuck(rc);
  }
  if (done != size_) return wrong_size();
  return checked(static_cast<std::uint32_t>(crc));
}

base::Result<void> ZipPackage::put(const std::string& name, std::string bytes) {
  if (!contains(name)) names_.push_back(name);
  state_->puts[name] = std::move(bytes);
  return {};
}

base::Result<std::string> ZipPackage::finish() && {
  State& s = *state_;
  if (s.puts.empty()) return std::move(s.original);
  // A new archive, so the one read stays as it is: libzip's in-place
  // rewrite of a memory archive can keep and later free stretches of a buffer
  // it does not own. Entries that were not put are copied as they stand,
  // compressed data, time and attributes included.
  const ZipApi& api = *s.api;
  zip_error_t error;
  api.error_init(&error);
  zip_source_t* out_source = api.source_buffer_create(nullptr, 0, 0, &error);
  if (!out_source) return base::fail(error_text(api, error));
  api.source_keep(out_source);
  struct Release {
    const ZipApi& api;
    zip_source_t* source;
    ~Release() { api.source_free(source); }
  } release{api, out_source};
  zip_t* out = api.open_from_source(out_source, ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!out) return base::fail(error_text(api, error));
  api.error_fini(&error);
  auto fail_with = [&](zip_t* archive) {
    std::string reason = api.error_strerror(api.get_error(archive));
    api.discard(out);
    return base::fail(reason);
  };
  for (std::size_t i = 0; i < names_.size(); ++i) {
    const std::string& name = names_[i];
    auto put = s.puts.find(name);
    zip_source_t* part = put != s.puts.end()
                             ? api.source_buffer(out, put->second.data(), put->second.size(), 0)
                             : api.source_zip(out, s.archive, i, ZIP_FL_COMPRESSED, 0, -1);
    if (!part) return fail_with(put != s.puts.end() ? out : s.archive);
    zip_int64_t index = api.file_add(out, name.c_str(), part, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      api.source_free(part);
      return fail_with(out);
    }
    if (i < s.original_entries) {
      zip_stat_t stat;
      if (api.stat_index(s.archive, i, 0, &stat) == 0 && (stat.valid & ZIP_STAT_MTIME))
        (void)api.file_set_mtime(out, static_cast<zip_uint64_t>(index), stat.mtime, 0);  // cosmetic: the entry's time
      zip_uint8_t system = 0;
      zip_uint32_t attributes = 0;
      if (api.file_get_external_attributes(s.archive, i, 0, &system, &attributes) == 0)
        (void)api.file_set_external_attributes(out, static_cast<zip_uint64_t>(index), 0, system, attributes);  // cosmetic too
    }
  }
  if (api.close(out) != 0) return fail_with(out);

  if (api.source_open(out_source) != 0) return base::fail(api.error_strerror(api.source_error(out_source)));
  std::string bytes;
  zip_int64_t size = -1;
  if (api.source_seek(out_source, 0, SEEK_END) == 0) size = api.source_tell(out_source);
  if (size < 0 || api.source_seek(out_source, 0, SEEK_SET) != 0) {
    std::string reason = api.error_strerror(api.source_error(out_source));
    api.source_close(out_source);
    return base::fail(reason);
  }
  bytes.resize(static_cast<std::size_t>(size));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    zip_int64_t n = api.source_read(out_source, bytes.data() + filled, bytes.size() - filled);
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  api.source_close(out_source);
  if (filled != bytes.size()) return base::fail("cannot read the written archive back");
  return bytes;
}

}  // namespace nuvex::mcp_servers::computercontroller::office
