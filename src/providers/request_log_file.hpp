#pragma once

// The process-wide request recorder: one JSON-lines file per model request in
// the "logs" folder of the state directory. A running request writes under a
// fresh UUID name; when its handle is released the file becomes
// "llm_request.0.jsonl" and older finished files move up one number, keeping
// at most `max_files` of them. The files hold whole prompts and replies, so
// the folder is owner-only (0700) and so is every file (0600).

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "provider_types/request_log.hpp"

namespace nuvex::providers {

class RequestLog final : public provider_types::RequestLogger {
 public:
  // Creates the logs folder (and any missing parents) so that a folder the
  // disk refuses is reported at installation rather than at the first request.
  static base::Result<RequestLog> create(std::size_t max_files);

  std::size_t max_files() const { return max_files_; }

  base::Result<std::unique_ptr<provider_types::RequestLogHandle>> start() const override;

 private:
  explicit RequestLog(std::size_t max_files) : max_files_(max_files) {}

  std::size_t max_files_;
};

class FileLogHandle final : public provider_types::RequestLogHandle {
 public:
  // Appends to `fd` (which the handle now owns) through an 8192-byte buffer.
  FileLogHandle(std::filesystem::path path, int fd, std::size_t max_files);
  FileLogHandle(const FileLogHandle&) = delete;
  FileLogHandle& operator=(const FileLogHandle&) = delete;
  // Finishes the file: flushes it and rotates it in as the newest finished file.
  ~FileLogHandle() override;

  // The in-progress file.
  const std::filesystem::path& path() const { return path_; }

  base::Result<void> write(std::string_view record) override;

 private:
  class Writer;

  std::filesystem::path path_;
  std::unique_ptr<Writer> writer_;
  std::size_t max_files_;
};

// "logs" in the state directory, resolved afresh on every call.
std::filesystem::path request_log_dir();
// "llm_request.<n>.jsonl", 0 being the most recently finished request.
std::string finished_request_log_name(std::size_t n);

// Installs a `RequestLog` keeping ten files as the process's request logger.
// Only the first call in the process tries; every call reports that one
// outcome, a failure as "failed to set up logger: <reason>".
base::Result<void> init_nuvex_request_log();

}  // namespace nuvex::providers
