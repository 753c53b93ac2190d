#pragma once

// The o200k_base byte-pair encoder: text to token ids and back.
//
// Text is cut at every occurrence of a special token's marker (such as
// "<|endoftext|>"), which stands for that one token wherever it appears. The
// text between markers is split into pieces by the vocabulary's pattern and
// each piece into tokens by byte-pair merging.
//
// Input need not be valid UTF-8. Each maximal well-formed run is split by the
// pattern on its own, and each byte of an ill-formed sequence is a piece by
// itself (one single-byte token), so `decode(encode(text)) == text` for any
// bytes; for well-formed text the ids equal the reference encoder's.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/regex.hpp"
#include "tokenizer/vocabulary.hpp"

namespace nuvex::tokenizer {

class Encoder {
 public:
  // An encoder over a vocabulary asset (cmake/bpe_asset.py) that outlives it.
  static base::Result<std::unique_ptr<Encoder>> create(std::span<const std::byte> asset);

  std::vector<std::uint32_t> encode(std::string_view text) const;
  // encode(text).size() without building the list.
  std::size_t count(std::string_view text) const;
  // The bytes of the tokens; an id outside the vocabulary is an error.
  base::Result<std::string> decode(std::span<const std::uint32_t> ids) const;

  const Vocabulary& vocabulary() const { return vocabulary_; }

 private:
  Encoder(Vocabulary vocabulary, base::Regex pattern)
      : vocabulary_(std::move(vocabulary)), pattern_(std::move(pattern)) {}

  std::size_t run(std::string_view text, std::vector<std::uint32_t>* ids) const;

  Vocabulary vocabulary_;
  base::Regex pattern_;
};

// The process's o200k_base encoder, built on first use (thread-safe) from the
// vocabulary embedded in the library and shared read-only from then on.
base::Result<std::shared_ptr<const Encoder>> o200k_base();

}  // namespace nuvex::tokenizer
