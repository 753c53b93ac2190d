#pragma once

// What the harnesses share: the check that stops the run (fuzz_fail.hpp), and
// the cuts that the stream harnesses take from the front of their input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/stream.hpp"
#include "fuzz_fail.hpp"

namespace nuvex::fuzz {

// An input laid out as: one byte n (taken modulo 32), n bytes each giving the
// length of one chunk less one, then the body. The body is cut after each
// chunk; what the lengths do not cover is the last chunk.
struct CutInput {
  std::string_view body;
  std::vector<std::string_view> chunks;
};

inline CutInput cut_input(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CutInput out;
  if (in.empty()) return out;
  const std::size_t n = static_cast<unsigned char>(in[0]) % 32;
  in.remove_prefix(1);
  const std::string_view lengths = in.substr(0, n);
  in.remove_prefix(lengths.size());
  out.body = in;
  for (unsigned char l : lengths) {
    if (in.empty()) break;
    const std::size_t len = std::min<std::size_t>(in.size(), std::size_t{l} + 1);
    out.chunks.push_back(in.substr(0, len));
    in.remove_prefix(len);
  }
  if (!in.empty()) out.chunks.push_back(in);
  return out;
}

// Decodes the input's body whole and cut as the input says (`decode` takes
// the chunks and returns a description), and stops the run when the two differ.
template <class Decode>
void check_cut_independent(const std::uint8_t* data, std::size_t size, Decode decode) {
  const auto input = cut_input(data, size);
  std::vector<base::Result<std::string>> whole;
  whole.emplace_back(std::string(input.body));
  std::vector<base::Result<std::string>> cut;
  for (std::string_view chunk : input.chunks) cut.emplace_back(std::string(chunk));
  const std::string expected = decode(std::move(whole));
  NUVEX_FUZZ_CHECK(decode(std::move(cut)) == expected, expected);
}

// The chunks fed to the decoder that `start` makes of them, one line of
// `describe` per item it yields.
template <class Start, class Describe>
std::string describe_stream(std::vector<base::Result<std::string>> chunks, Start start, Describe describe) {
  auto stream = start(base::Stream<base::Result<std::string>>::from_vector(std::move(chunks)));
  std::string out;
  while (auto item = stream.next()) out += describe(*item) + "\n";
  return out;
}

// One line for a decoded item's message and usage; the message's creation
// time is the clock's, so it is left out.
template <class Decoded>
std::string describe_decoded(const Decoded& decoded) {
  std::string out;
  if (decoded.first) {
    base::Json m = to_json(*decoded.first);
    m.erase("created");
    out += "message " + base::to_compact(m);
  }
  if (decoded.second) out += " usage " + decoded.second->model + " " + base::to_compact(to_json(decoded.second->usage));
  return out;
}

}  // namespace nuvex::fuzz
