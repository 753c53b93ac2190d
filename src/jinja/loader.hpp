#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "jinja/error.hpp"

namespace nuvex::jinja {

// Where `include` finds templates by name. A missing template is an error of
// kind TemplateNotFound. Implementations must be safe to call from several
// threads at once.
class Loader {
 public:
  virtual ~Loader() = default;
  virtual Result<std::string> load(std::string_view name) const = 0;
};

// Templates held in memory, by exact name.
class MemoryLoader : public Loader {
 public:
  MemoryLoader() = default;
  explicit MemoryLoader(std::map<std::string, std::string, std::less<>> templates) : templates_(std::move(templates)) {}
  void add(std::string name, std::string text) { templates_.insert_or_assign(std::move(name), std::move(text)); }
  Result<std::string> load(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> templates_;
};

// Files under one directory. A name is a relative path; one that leads
// outside the directory, through ".." or a symbolic link, is refused as not
// found, as are absolute names.
class FileSystemLoader : public Loader {
 public:
  explicit FileSystemLoader(std::filesystem::path root) : root_(std::move(root)) {}
  Result<std::string> load(std::string_view name) const override;

 private:
  std::filesystem::path root_;
};

}  // namespace nuvex::jinja
