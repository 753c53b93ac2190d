#pragma once

// A multipart/form-data body: named parts in order, each a text value or a
// file with its file name and content type. The transport streams each
// part's bytes from the form itself, so a large upload is held once.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace nuvex::net {

struct MultipartPart {
  std::string name;
  // Shared: copies of a request (one per redirect hop) keep pointing at the
  // same bytes.
  std::shared_ptr<const std::string> data;
  std::optional<std::string> file_name{};
  std::optional<std::string> content_type{};
};

class MultipartForm {
 public:
  MultipartForm& text(std::string name, std::string value);
  // Fails, adding nothing, when `content_type` is not "type/subtype" (RFC 7230
  // tokens) with optional parameters, or holds a control character.
  base::Result<void> file(std::string name, std::string data, std::string file_name, std::string_view content_type);

  const std::vector<MultipartPart>& parts() const { return parts_; }

 private:
  std::vector<MultipartPart> parts_;
};

}  // namespace nuvex::net
