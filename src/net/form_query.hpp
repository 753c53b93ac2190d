#pragma once

// Reading "application/x-www-form-urlencoded" text, as URL queries carry it.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvex::net {

// "+" becomes a space and a valid "%XX" its byte; anything else stays as is.
std::string form_decode(std::string_view text);

// The name=value pairs of a query (without its "?"), decoded, in order;
// empty pieces are skipped and a piece without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query);

}  // namespace nuvex::net
