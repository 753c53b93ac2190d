#include "tokenizer/encoder.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tokenizer/byte_pair_merge.hpp"
#include "tokenizer/o200k_asset.hpp"

namespace nuvex::tokenizer {

namespace {

// End of the well-formed UTF-8 run starting at `pos` (the first byte of the
// first ill-formed sequence, or the text's end).
std::size_t valid_run_end(std::string_view text, std::size_t pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  while (pos < n) {
    while (pos + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + pos, 8);
      if (word & 0x8080808080808080ull) break;
      pos += 8;
    }
    if (pos == n) break;
    unsigned char c = s[pos];
    if (c < 0x80) {
      ++pos;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return pos;
    }
    if (n - pos < len || s[pos + 1] < lo || s[pos + 1] > hi) return pos;
    for (std::size_t k = 2; k < len; ++k)
      if ((s[pos + k] & 0xC0) != 0x80) return pos;
    pos += len;
  }
  return n;
}

// Walks one text, keeping the regex cursor and merge scratch for all its pieces.
class Run {
 public:
  Run(const Vocabulary& vocabulary, const base::Regex& pattern, std::vector<std::uint32_t>* ids)
      : vocabulary_(vocabulary), cursor_(pattern), merger_(vocabulary), ids_(ids) {}

  void text(std::string_view text) {
    const auto specials = vocabulary_.specials();
    // Next occurrence of each special marker at or after `pos`, found lazily.
    std::vector<std::size_t> next(specials.size());
    for (std::size_t k = 0; k < specials.size(); ++k) next[k] = text.find(specials[k].text);
    std::size_t pos = 0;
    for (;;) {
      std::size_t at = std::string_view::npos;
      std::size_t which = 0;
      for (std::size_t k = 0; k < specials.size(); ++k) {
        if (next[k] != std::string_view::npos && next[k] < pos) next[k] = text.find(specials[k].text, pos);
        if (next[k] < at) {
          at = next[k];
          which = k;
        }
      }
      ordinary(text.substr(pos, std::min(at, text.size()) - pos));
      if (at == std::string_view::npos) return;
      token(specials[which].rank);
      pos = at + specials[which].text.size();
    }
  }

  std::size_t count() const { return count_; }

 private:
  void ordinary(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = valid_run_end(text, pos);
      if (end > pos) {
        std::string_view run = text.substr(pos, end - pos);
        // The pattern matches every character, so the matches tile the run.
        // Should the matcher fail (it has limits), the rest is one piece
        // rather than lost.
        for (std::size_t at = 0; at < run.size();) {
          auto match = cursor_.next(run, at);
          if (!match || match->begin != at || match->end == at) {
            piece(run.substr(at));
            break;
          }
          piece(run.substr(at, match->end - at));
          at = match->end;
        }
        pos = end;
      } else {
        token(vocabulary_.byte_rank(static_cast<unsigned char>(text[pos])));
        ++pos;
      }
    }
  }

  void piece(std::string_view piece) {
    if (piece.size() == 1) return token(vocabulary_.byte_rank(static_cast<unsigned char>(piece[0])));
    if (std::uint32_t rank = vocabulary_.rank(piece); rank != kNoRank) return token(rank);
    count_ += merger_.split(piece, ids_);
  }

  void token(std::uint32_t rank) {
    ++count_;
    if (ids_) ids_->push_back(rank);
  }

  const Vocabulary& vocabulary_;
  base::Regex::Cursor cursor_;
  ByteMerger merger_;
  std::vector<std::uint32_t>* ids_;
  std::size_t count_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<Encoder>> Encoder::create(std::span<const std::byte> asset) {
  auto vocabulary = Vocabulary::parse(asset);
  if (!vocabulary) return std::unexpected(std::move(vocabulary).error());
  auto pattern = base::Regex::compile(vocabulary->pattern());
  if (!pattern)
    return std::unexpected(
        base::Error("Failed to compile the vocabulary's pattern").caused_by(std::move(pattern).error()));
  return std::unique_ptr<Encoder>(new Encoder(std::move(*vocabulary), std::move(*pattern)));
}

std::size_t Encoder::run(std::string_view text, std::vector<std::uint32_t>* ids) const {
  Run run(vocabulary_, pattern_, ids);
  run.text(text);
  return run.count();
}

std::vector<std::uint32_t> Encoder::encode(std::string_view text) const {
  std::vector<std::uint32_t> ids;
  ids.reserve(text.size() / 4);
  run(text, &ids);
  return ids;
}

std::size_t Encoder::count(std::string_view text) const { return run(text, nullptr); }

base::Result<std::string> Encoder::decode(std::span<const std::uint32_t> ids) const {
  std::string out;
  for (std::uint32_t id : ids) {
    if (id < vocabulary_.size()) {
      out += vocabulary_.token(id);
      continue;
    }
    auto special = std::ranges::find(vocabulary_.specials(), id, &Vocabulary::Special::rank);
    if (special == vocabulary_.specials().end()) return base::fail(fmt::format("unknown token id {}", id));
    out += special->text;
  }
  return out;
}

base::Result<std::shared_ptr<const Encoder>> o200k_base() {
  static const base::Result<std::shared_ptr<const Encoder>> encoder =
      []() -> base::Result<std::shared_ptr<const Encoder>> {
    auto created = Encoder::create(o200k_asset());
    if (!created)
      return std::unexpected(
          base::Error("Failed to load the o200k_base vocabulary").caused_by(std::move(created).error()));
    return std::shared_ptr<const Encoder>(std::move(*created));
  }();
  return encoder;
}

}  // namespace nuvex::tokenizer
