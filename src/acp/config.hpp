#pragma once

// What the configuration methods do to single values before they leave or
// enter the store: the display form of a secret, and the checks of the
// preferences a client may save. All of it is pure; a refusal is the
// invalid-params error the method answers with, unchanged.

#include <string>
#include <string_view>

#include "acp/result_ext.hpp"
#include "base/json.hpp"
#include "protocol_types/custom_requests/config.hpp"

namespace nuvex::acp {

// The first quarter of the value's characters (at most 8) followed by one
// "*" for each character left, so a short secret shows almost nothing. A
// string is masked by its content, any other value by its compact JSON text.
std::string mask_secret(const base::Json& value);

// Whether `key` names a secret whatever the client says: a secret setting
// of a registered provider or another variable withheld from children. Such
// keys are only ever read from and written to the secret store.
bool is_secret_setting_key(std::string_view key);

// The configuration key a preference is stored under.
std::string_view preference_config_key(protocol_types::PreferenceKey key);

// A number in (0, 1], returned as sent.
AcpResult<base::Json> prepare_auto_compact_threshold(const base::Json& value);
// A thinking effort in any of its spellings, returned as its canonical name.
AcpResult<base::Json> prepare_thinking_effort(const base::Json& value);
// Any string, returned as sent.
AcpResult<base::Json> prepare_voice_auto_submit_phrases(const base::Json& value);

}  // namespace nuvex::acp
