#pragma once

// "fs/read_text_file" and "fs/write_text_file": the agent reads and writes
// files through the client, which sees unsaved editor buffers.

#include <cstdint>
#include <optional>
#include <string>

#include "acp_sdk/types/empty.hpp"
#include "base/json.hpp"
#include "base/record.hpp"

namespace nuvex::acp_sdk {

struct ReadTextFileRequest {
  std::string session_id;              // "sessionId"
  std::string path;                    // absolute
  std::optional<std::uint32_t> line;   // 1-based first line
  std::optional<std::uint32_t> limit;  // most lines to read
  std::optional<Json> meta;            // "_meta"
  bool operator==(const ReadTextFileRequest&) const = default;
};

struct ReadTextFileResponse {
  std::string content;
  std::optional<Json> meta;
  bool operator==(const ReadTextFileResponse&) const = default;
};

struct WriteTextFileRequest {
  std::string session_id;
  std::string path;
  std::string content;
  std::optional<Json> meta;
  bool operator==(const WriteTextFileRequest&) const = default;
};

using WriteTextFileResponse = Empty;

Json to_json(const ReadTextFileRequest& v);
Result<ReadTextFileRequest> from_json(Json& v, Tag<ReadTextFileRequest>);
Json to_json(const ReadTextFileResponse& v);
Result<ReadTextFileResponse> from_json(Json& v, Tag<ReadTextFileResponse>);
Json to_json(const WriteTextFileRequest& v);
Result<WriteTextFileRequest> from_json(Json& v, Tag<WriteTextFileRequest>);

}  // namespace nuvex::acp_sdk
