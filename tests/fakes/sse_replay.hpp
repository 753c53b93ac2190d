#pragma once

// Feeding a stream decoder a recorded or built event-stream body: cut into
// chunks of one size (a cut may fall anywhere, inside a line or a UTF-8
// character), or as the lines a line-based transport hands over.

#include <fmt/format.h>

#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::fakes {

inline base::Stream<base::Result<std::string>> chunks_of(const std::string& body, std::size_t size) {
  std::vector<base::Result<std::string>> chunks;
  for (std::size_t at = 0; at < body.size(); at += size) chunks.emplace_back(body.substr(at, size));
  return base::Stream<base::Result<std::string>>::from_vector(std::move(chunks));
}

// Without their line ends, "\r\n" included.
inline base::Stream<base::Result<std::string>> lines_of(const std::string& body) {
  std::vector<base::Result<std::string>> lines;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (line.ends_with('\r')) line.pop_back();
    lines.emplace_back(std::move(line));
  }
  return base::Stream<base::Result<std::string>>::from_vector(std::move(lines));
}

// Payloads joined into a body, each ended by a blank line as servers send them.
inline std::string sse(std::initializer_list<std::string_view> payloads) {
  std::string body;
  for (auto p : payloads) body += fmt::format("data: {}\n\n", p);
  return body;
}

// A transcript of tests/fixtures/sse/.
inline std::string read_sse_fixture(const std::string& name) {
  return read_file(std::string(NUVEX_FIXTURES_DIR) + "/sse/" + name);
}

}  // namespace nuvex::fakes
