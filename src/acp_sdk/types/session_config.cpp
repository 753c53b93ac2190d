#include "acp_sdk/types/session_config.hpp"

#include "base/record_codec.hpp"

namespace nuvex::acp_sdk {

namespace codec = base::codec;

namespace {

constexpr auto kMode = codec::record<SessionMode>(
    "SessionMode", codec::required("id", &SessionMode::id), codec::required("name", &SessionMode::name),
    codec::optional("description", &SessionMode::description), codec::optional("_meta", &SessionMode::meta));

constexpr auto kModeState = codec::record<SessionModeState>(
    "SessionModeState", codec::required("currentModeId", &SessionModeState::current_mode_id),
    codec::required("availableModes", &SessionModeState::available_modes),
    codec::optional("_meta", &SessionModeState::meta));

constexpr auto kSelectOption = codec::record<SessionConfigSelectOption>(
    "SessionConfigSelectOption", codec::required("value", &SessionConfigSelectOption::value),
    codec::required("name", &SessionConfigSelectOption::name),
    codec::optional("description", &SessionConfigSelectOption::description),
    codec::optional("_meta", &SessionConfigSelectOption::meta));

constexpr auto kSelectGroup = codec::record<SessionConfigSelectGroup>(
    "SessionConfigSelectGroup", codec::required("group", &SessionConfigSelectGroup::group),
    codec::required("name", &SessionConfigSelectGroup::name),
    codec::required("options", &SessionConfigSelectGroup::options),
    codec::optional("_meta", &SessionConfigSelectGroup::meta));

constexpr auto kSelect = codec::record<SessionConfigSelect>(
    "SessionConfigSelect", codec::required("currentValue", &SessionConfigSelect::current_value),
    codec::required("options", &SessionConfigSelect::options));

constexpr auto kBoolean = codec::record<SessionConfigBoolean>(
    "SessionConfigBoolean", codec::required("currentValue", &SessionConfigBoolean::current_value));

}  // namespace

Json to_json(const SessionMode& v) { return codec::write(kMode, v); }
Result<SessionMode> from_json(Json& v, Tag<SessionMode>) { return codec::read(kMode, v); }
Json to_json(const SessionModeState& v) { return codec::write(kModeState, v); }
Result<SessionModeState> from_json(Json& v, Tag<SessionModeState>) { return codec::read(kModeState, v); }
Json to_json(const SessionConfigSelectOption& v) { return codec::write(kSelectOption, v); }
Result<SessionConfigSelectOption> from_json(Json& v, Tag<SessionConfigSelectOption>) {
  return codec::read(kSelectOption, v);
}
Json to_json(const SessionConfigSelectGroup& v) { return codec::write(kSelectGroup, v); }
Result<SessionConfigSelectGroup> from_json(Json& v, Tag<SessionConfigSelectGroup>) {
  return codec::read(kSelectGroup, v);
}

Json to_json(const SessionConfigSelectOptions& v) {
  Json out = Json::array();
  std::visit(
      [&](const auto& list) {
        for (const auto& item : list) out.push_back(to_json(item));
      },
      v);
  return out;
}

// A list whose first entry names a "group" is grouped; others (and the empty
// list) are flat.
Result<SessionConfigSelectOptions> from_json(Json& v, Tag<SessionConfigSelectOptions>) {
  if (v.is_array() && !v.empty() && v.front().is_object() && base::find_member(v.front(), "group"))
    return SessionConfigSelectOptions(NUVEX_TRY(base::read_json_value<std::vector<SessionConfigSelectGroup>>(v)));
  if (v.is_array())
    return SessionConfigSelectOptions(NUVEX_TRY(base::read_json_value<std::vector<SessionConfigSelectOption>>(v)));
  return std::unexpected(base::invalid_type(v, "a sequence"));
}

Json to_json(const SessionConfigSelect& v) { return codec::write(kSelect, v); }
Result<SessionConfigSelect> from_json(Json& v, Tag<SessionConfigSelect>) { return codec::read(kSelect, v); }
Json to_json(const SessionConfigBoolean& v) { return codec::write(kBoolean, v); }
Result<SessionConfigBoolean> from_json(Json& v, Tag<SessionConfigBoolean>) { return codec::read(kBoolean, v); }

namespace {
constexpr auto kKinds =
    codec::tagged<SessionConfigKind>("type", "SessionConfigKind", codec::alternative<SessionConfigSelect>("select"),
                                     codec::alternative<SessionConfigBoolean>("boolean"));

constexpr auto kOption = codec::record<SessionConfigOption>(
    "SessionConfigOption", codec::required("id", &SessionConfigOption::id),
    codec::required("name", &SessionConfigOption::name),
    codec::optional("description", &SessionConfigOption::description),
    codec::optional("category", &SessionConfigOption::category), codec::flatten(&SessionConfigOption::kind),
    codec::optional("_meta", &SessionConfigOption::meta));
}  // namespace

Json to_json(const SessionConfigKind& v) { return codec::write_union(kKinds, v); }
Result<SessionConfigKind> from_json(Json& v, Tag<SessionConfigKind>) { return codec::read_union(kKinds, v); }

Json to_json(const SessionConfigOption& v) { return codec::write(kOption, v); }
Result<SessionConfigOption> from_json(Json& v, Tag<SessionConfigOption>) { return codec::read(kOption, v); }

}  // namespace nuvex::acp_sdk
