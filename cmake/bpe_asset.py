#!/usr/bin/env python3
"""Converts a tiktoken encoder file (JSON: pat_str, special_tokens, bpe_ranks)
into the binary vocabulary that src/tokenizer embeds, and a C++ source that
embeds it with `.incbin`.

Usage: bpe_asset.py <encoder.json> <out.bin> <out.cpp> <symbol> <function>

The binary holds a ready-made hash table, so loading it at run time costs no
more than checking its header. Layout, all integers u32 little-endian:

  "NVXBPE\\x01\\x00"
  vocab_size N, table_slots M (a power of two), special_count S,
  pattern_bytes, token_bytes, special_bytes
  token offsets u32[N + 1]   byte range of rank r is [off[r], off[r + 1])
  hash table    u32[M]       rank | tag << 20, or 0xFFFFFFFF when empty
  special ranks u32[S]
  special offsets u32[S + 1]
  pattern, token bytes, special bytes (then zero padding to 4 bytes)

The hash (bpe_hash below) must stay identical to the one in
src/tokenizer/vocabulary.cpp.
"""

import base64
import binascii
import hashlib
import json
import os
import struct
import sys

MASK = (1 << 64) - 1
RANK_BITS = 20
EMPTY = 0xFFFFFFFF
FIX = "run `bash scripts/install-deps.sh` to install the pinned tiktoken package"


def bpe_hash(data: bytes) -> int:
    h = (len(data) * 0x9E3779B97F4A7C15) & MASK
    for i in range(0, len(data), 8):
        chunk = int.from_bytes(data[i:i + 8], "little")
        h = ((h ^ chunk) * 0xBF58476D1CE4E5B9) & MASK
        h ^= h >> 31
    h ^= h >> 29
    h = (h * 0x94D049BB133111EB) & MASK
    h ^= h >> 32
    return h


def fail(path, why):
    sys.exit(f"error: {path}: {why}; {FIX}")


def read_encoder(path):
    if not os.path.isfile(path):
        fail(path, "the encoder file is missing")
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        pattern = doc["pat_str"]
        specials = doc["special_tokens"]
        compressed = doc["bpe_ranks"]
        if not isinstance(pattern, str) or not isinstance(specials, dict) or not isinstance(compressed, str):
            raise ValueError("pat_str, special_tokens or bpe_ranks has the wrong type")
    except (OSError, ValueError, KeyError) as e:
        fail(path, f"not a tiktoken encoder file ({e})")

    # bpe_ranks: runs of "! <first rank>" followed by base64 tokens that take
    # consecutive ranks from there.
    ranks = {}
    rank = None
    words = compressed.split()
    i = 0
    try:
        while i < len(words):
            if words[i] == "!":
                rank = int(words[i + 1])
                i += 2
                continue
            if rank is None:
                raise ValueError("token before the first '!' marker")
            token = base64.b64decode(words[i], validate=True)
            if token in ranks:
                raise ValueError(f"token {words[i]} appears twice")
            ranks[token] = rank
            rank += 1
            i += 1
    except (ValueError, IndexError, binascii.Error) as e:
        fail(path, f"malformed bpe_ranks ({e})")

    n = len(ranks)
    if sorted(ranks.values()) != list(range(n)):
        fail(path, "bpe_ranks are not the ranks 0..N-1 without gaps")
    if n >= (1 << RANK_BITS) - 1:
        fail(path, "vocabulary too large for the table layout")
    if any(bytes([b]) not in ranks for b in range(256)):
        fail(path, "not every single byte is a token")
    for name, value in specials.items():
        if not isinstance(value, int) or value < 0 or not name:
            fail(path, f"bad special token {name!r}")
    return pattern, specials, ranks


def build(path):
    pattern, specials, ranks = read_encoder(path)
    by_rank = sorted(ranks, key=ranks.get)
    n = len(by_rank)
    slots = 1
    while slots < 2 * n:  # load factor below one half keeps probes short
        slots *= 2

    offsets = [0]
    for token in by_rank:
        offsets.append(offsets[-1] + len(token))
    table = [EMPTY] * slots
    for rank, token in enumerate(by_rank):
        h = bpe_hash(token)
        i = h & (slots - 1)
        while table[i] != EMPTY:
            i = (i + 1) & (slots - 1)
        table[i] = rank | ((h >> (64 - (32 - RANK_BITS))) << RANK_BITS)

    special_items = sorted(specials.items(), key=lambda kv: kv[1])
    special_blob = b"".join(name.encode() for name, _ in special_items)
    special_offsets = [0]
    for name, _ in special_items:
        special_offsets.append(special_offsets[-1] + len(name.encode()))
    pattern_bytes = pattern.encode()
    token_blob = b"".join(by_rank)

    out = bytearray(b"NVXBPE\x01\x00")
    out += struct.pack("<6I", n, slots, len(special_items), len(pattern_bytes), len(token_blob), len(special_blob))
    out += struct.pack(f"<{n + 1}I", *offsets)
    out += struct.pack(f"<{slots}I", *table)
    out += struct.pack(f"<{len(special_items)}I", *(v for _, v in special_items))
    out += struct.pack(f"<{len(special_items) + 1}I", *special_offsets)
    out += pattern_bytes + token_blob + special_blob
    out += b"\0" * (-len(out) % 4)
    return bytes(out)


def write_if_changed(path, data):
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except OSError:
        pass
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    source, out_bin, out_cpp, symbol, function = sys.argv[1:]
    asset = build(source)
    digest = hashlib.sha256(asset).hexdigest()
    write_if_changed(out_bin, asset)
    # The digest in the source makes compiler caches see a new asset as a new
    # translation unit; `.incbin` content is invisible to them otherwise.
    cpp = f"""// Generated by cmake/bpe_asset.py from {os.path.basename(source)}; do not edit.
// Asset sha256 {digest}
#include <cstddef>
#include <span>

asm(R"nuvex_asm(
  .section .rodata.{symbol},"a"
  .balign 64
  .globl {symbol}_begin
  .hidden {symbol}_begin
{symbol}_begin:
  .incbin "{os.path.abspath(out_bin)}"
  .globl {symbol}_end
  .hidden {symbol}_end
{symbol}_end:
  .previous
)nuvex_asm");

extern "C" const std::byte {symbol}_begin[];
extern "C" const std::byte {symbol}_end[];

namespace nuvex::tokenizer {{

std::span<const std::byte> {function}() {{ return {{{symbol}_begin, {symbol}_end}}; }}

}}  // namespace nuvex::tokenizer
"""
    write_if_changed(out_cpp, cpp.encode())


if __name__ == "__main__":
    main()
