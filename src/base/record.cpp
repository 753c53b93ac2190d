#include "base/record.hpp"

namespace nuvex::base {

Result<bool> from_json(Json& v, Tag<bool>) { return read_bool(v); }
Result<std::string> from_json(Json& v, Tag<std::string>) { return take_string(v); }
Result<std::int32_t> from_json(Json& v, Tag<std::int32_t>) { return read_i32(v); }
Result<std::int64_t> from_json(Json& v, Tag<std::int64_t>) { return read_i64(v); }
Result<std::uint32_t> from_json(Json& v, Tag<std::uint32_t>) { return read_u32(v); }
Result<std::uint64_t> from_json(Json& v, Tag<std::uint64_t>) { return read_u64(v); }
Result<double> from_json(Json& v, Tag<double>) { return read_f64(v); }
Result<float> from_json(Json& v, Tag<float>) { return static_cast<float>(NUVEX_TRY(read_f64(v))); }
Result<Json> from_json(Json& v, Tag<Json>) { return std::move(v); }

}  // namespace nuvex::base
