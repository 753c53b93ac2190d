#include "net/multipart.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace nuvex::net {

namespace {

bool is_token(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alnum || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool valid_content_type(std::string_view type) {
  // The part's header line is built from it: no control character may pass.
  if (std::ranges::any_of(type, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 32 && u != '\t') || u == 127;
      }))
    return false;
  const auto essence = type.substr(0, type.find(';'));
  const auto slash = essence.find('/');
  return slash != std::string_view::npos && is_token(essence.substr(0, slash)) && is_token(essence.substr(slash + 1));
}

}  // namespace

MultipartForm& MultipartForm::text(std::string name, std::string value) {
  parts_.push_back({std::move(name), std::make_shared<const std::string>(std::move(value))});
  return *this;
}

base::Result<void> MultipartForm::file(std::string name, std::string data, std::string file_name,
                                       std::string_view content_type) {
  if (!valid_content_type(content_type)) return base::fail(fmt::format("invalid MIME type: {}", content_type));
  parts_.push_back({std::move(name), std::make_shared<const std::string>(std::move(data)), std::move(file_name),
                    std::string(content_type)});
  return {};
}

}  // namespace nuvex::net
