#pragma once

// Percent-encoded text: "application/x-www-form-urlencoded" as URL queries
// carry it, and single URL components.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvex::net {

// Every byte but A-Z, a-z, 0-9 and "-._*" as "%XX", a space as "+".
std::string form_encode(std::string_view text);

// Every byte but the unreserved characters of URLs (A-Z, a-z, 0-9 and
// "-._~") as "%XX", so the text stays one path segment or query value
// whatever "/", "?", "#", "%" or space it holds.
std::string percent_encode(std::string_view text);

// name=value pairs, each side form-encoded, joined by "&".
std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs);

// "+" becomes a space and a valid "%XX" its byte; anything else stays as is.
std::string form_decode(std::string_view text);

// A valid "%XX" becomes its byte; anything else, "+" included, stays as is.
std::string percent_decode(std::string_view text);

// The name=value pairs of a query (without its "?"), decoded, in order;
// empty pieces are skipped and a piece without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query);

}  // namespace nuvex::net
