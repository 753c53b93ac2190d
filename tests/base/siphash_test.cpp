#include "base/siphash.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace nuvex::base {
namespace {

using namespace std::string_view_literals;

// Every length up to two whole blocks, a non-ASCII text, inputs shaped like
// library ids (a path and a 0xFF byte), and a long input under three keys.
// Produced by tests/fixtures/siphash/make_vectors.py, whose oracle is
// Python's own bytes hash (SipHash-1-3 under PYTHONHASHSEED=0).
struct Vector {
  std::uint64_t k0, k1;
  std::string_view input;
  std::uint64_t expected;
};

const std::string kLongInput = [] {
  std::string s;
  for (int i = 0; i < 1000; ++i) s += static_cast<char>((i * 7) & 0xFF);
  return s;
}();
const std::string_view LONG = kLongInput;

const Vector kVectors[] = {
    {0x0000000000000000, 0x0000000000000000, ""sv, 0xd1fba762150c532c},
    {0x0000000000000000, 0x0000000000000000, "\x00"sv, 0x68a914128e01e473},
    {0x0000000000000000, 0x0000000000000000, "\x00\x01"sv, 0x010bac45c41e3669},
    {0x0000000000000000, 0x0000000000000000, "\x00\x01\x02"sv, 0x4d4c9a4a8ef6e0ad},
    {0x0000000000000000, 0x0000000000000000, "\x00\x01\x02\x03"sv, 0x7cc43f98813e4dbd},
    {0x0000000000000000, 0x0000000000000000, "\x00\x01\x02\x03\x04"sv, 0x5abe2169dff36275},
    {0x0000000000000000, 0x0000000000000000, "\x00\x01\x02\x03\x04\x05"sv, 0xe3c25f87624f1cdb},
    {0x0000000000000000, 0x0000000000000000, "\x00\x01\x02\x03\x04\x05\x06"sv, 0x2f098ab0c751325a},
    {0x0000000000000000, 0x0000000000000000, "\x00\x01\x02\x03\x04\x05\x06\x07"sv, 0xead411e67ebe2eea},
    {0x0000000000000000, 0x0000000000000000, "\x00\x01\x02\x03\x04\x05\x06\x07\x08"sv, 0x75927f9d95124362},
    {0x0000000000000000, 0x0000000000000000, "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09"sv, 0xaf9f77a65ab51a1d},
    {0x0000000000000000, 0x0000000000000000, "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a"sv, 0xfe64ce8b6617fcff},
    {0x0000000000000000, 0x0000000000000000, "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b"sv, 0xa6baf4fb0f9fe1c2},
    {0x0000000000000000, 0x0000000000000000, "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c"sv,
     0xa0cf3211850f8e0d},
    {0x0000000000000000, 0x0000000000000000, "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d"sv,
     0x7f86049379fbfe67},
    {0x0000000000000000, 0x0000000000000000, "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e"sv,
     0xf30eb725bb91c9ea},
    {0x0000000000000000, 0x0000000000000000, "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"sv,
     0x8972188433a5c5b7},
    {0x0000000000000000, 0x0000000000000000, "abc"sv, 0xc03bc3a0042630f2},
    {0x0000000000000000, 0x0000000000000000, "\x63\x61\x66\xc3\xa9\x20\xe2\x98\x83"sv, 0xde1e921a21c378dd},
    {0x0000000000000000, 0x0000000000000000,
     "\x2f\x68\x6f\x6d\x65\x2f\x75\x73\x65\x72\x2f\x2e\x63\x6f\x6e\x66\x69\x67\x2f\x6e\x75\x76\x65\x78\x2f\x72\x65\x63\x69\x70\x65\x73\x2f\x64\x61\x69\x6c\x79\x2d\x72\x65\x70\x6f\x72\x74\x2e\x79\x61\x6d\x6c\xff"sv,
     0x118171159b30c3ce},
    {0x0000000000000000, 0x0000000000000000,
     "\x72\x65\x63\x69\x70\x65\x73\x2f\x73\x74\x61\x6e\x64\x75\x70\x2e\x79\x61\x6d\x6c\xff"sv, 0xc0aa377b79a10a04},
    {0x0000000000000000, 0x0000000000000000, LONG, 0x21c2c0d60dd0acb6},
    {0x0706050403020100, 0x0f0e0d0c0b0a0908, ""sv, 0xabac0158050fc4dc},
    {0x0706050403020100, 0x0f0e0d0c0b0a0908, "\x00"sv, 0xc9f49bf37d57ca93},
    {0x0706050403020100, 0x0f0e0d0c0b0a0908, "\x00\x01"sv, 0x82cb9b024dc7d44d},
    {0x0706050403020100, 0x0f0e0d0c0b0a0908, "\x00\x01\x02"sv, 0x8bf80ab8e7ddf7fb},
    {0x0706050403020100, 0x0f0e0d0c0b0a0908, "\x00\x01\x02\x03"sv, 0xcf75576088d38328},
    {0x0706050403020100, 0x0f0e0d0c0b0a0908, "\x00\x01\x02\x03\x04"sv, 0xdef9d52f49533b67},
    {0x0706050403020100, 0x0f0e0d0c0b0a0908, "\x00\x01\x02\x03\x04\x05"sv, 0xc50d2b50c59f22a7},
    {0x0706050403020100, 0x0f0e0d0c0b0a0908, "\x00\x01\x02\x03\x04\x05\x06"sv, 0xd3927d989bb11140},
    {0x0706050403020100, 0x0f0e0d0c0b0a0908, "\x00\x01\x02\x03\x04\x05\x06\x07"sv, 0x369095118d299a8e},
    {0x0706050403020100, 0x0f0e0d0c0b0a0908, "\x00\x01\x02\x03\x04\x05\x06\x07\x08"sv, 0x25a48eb36c063de4},
    {0x0706050403020100, 0x0f0e0d0c0b0a0908, "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09"sv, 0x79de85ee92ff097f},
    {0x0706050403020100, 0x0f0e0d0c0b0a0908, "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a"sv, 0x70c118c1f94dc352},
    {0x0706050403020100, 0x0f0e0d0c0b0a0908, "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b"sv, 0x78a384b157b4d9a2},
    {0x0706050403020100, 0x0f0e0d0c0b0a0908, "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c"sv,
     0x306f760c1229ffa7},
    {0x0706050403020100, 0x0f0e0d0c0b0a0908, "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d"sv,
     0x605aa111c0f95d34},
    {0x0706050403020100, 0x0f0e0d0c0b0a0908, "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e"sv,
     0xd320d86d2a519956},
    {0x0706050403020100, 0x0f0e0d0c0b0a0908, "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"sv,
     0xcc4fdd1a7d908b66},
    {0x0706050403020100, 0x0f0e0d0c0b0a0908, "abc"sv, 0x6fce24e8af8146eb},
    {0x0706050403020100, 0x0f0e0d0c0b0a0908, "\x63\x61\x66\xc3\xa9\x20\xe2\x98\x83"sv, 0xe8dcf3bfdd3374cd},
    {0x0706050403020100, 0x0f0e0d0c0b0a0908,
     "\x2f\x68\x6f\x6d\x65\x2f\x75\x73\x65\x72\x2f\x2e\x63\x6f\x6e\x66\x69\x67\x2f\x6e\x75\x76\x65\x78\x2f\x72\x65\x63\x69\x70\x65\x73\x2f\x64\x61\x69\x6c\x79\x2d\x72\x65\x70\x6f\x72\x74\x2e\x79\x61\x6d\x6c\xff"sv,
     0xfed80d7ca2991459},
    {0x0706050403020100, 0x0f0e0d0c0b0a0908,
     "\x72\x65\x63\x69\x70\x65\x73\x2f\x73\x74\x61\x6e\x64\x75\x70\x2e\x79\x61\x6d\x6c\xff"sv, 0x9d9c98ce3c61767a},
    {0x0706050403020100, 0x0f0e0d0c0b0a0908, LONG, 0x576dc38f426b606e},
    {0xffffffffffffffff, 0x0000000000000001, ""sv, 0x6599b226c16e84a9},
    {0xffffffffffffffff, 0x0000000000000001, "\x00"sv, 0x3fa77dc6f40a095c},
    {0xffffffffffffffff, 0x0000000000000001, "\x00\x01"sv, 0xa9a291ccf6734f00},
    {0xffffffffffffffff, 0x0000000000000001, "\x00\x01\x02"sv, 0x2be062c5aa22f10e},
    {0xffffffffffffffff, 0x0000000000000001, "\x00\x01\x02\x03"sv, 0xd89a0ad4d0c3e369},
    {0xffffffffffffffff, 0x0000000000000001, "\x00\x01\x02\x03\x04"sv, 0x6aa10d0ee86e9385},
    {0xffffffffffffffff, 0x0000000000000001, "\x00\x01\x02\x03\x04\x05"sv, 0x0b6d6dae4c1fa6a4},
    {0xffffffffffffffff, 0x0000000000000001, "\x00\x01\x02\x03\x04\x05\x06"sv, 0x9f39b18b5cd52300},
    {0xffffffffffffffff, 0x0000000000000001, "\x00\x01\x02\x03\x04\x05\x06\x07"sv, 0xa372f45545592a1f},
    {0xffffffffffffffff, 0x0000000000000001, "\x00\x01\x02\x03\x04\x05\x06\x07\x08"sv, 0x83ca43650e7ce1f1},
    {0xffffffffffffffff, 0x0000000000000001, "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09"sv, 0x9790a6ecf73c7819},
    {0xffffffffffffffff, 0x0000000000000001, "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a"sv, 0xc3fca8686458112c},
    {0xffffffffffffffff, 0x0000000000000001, "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b"sv, 0xd9db0fb9c35c6f5b},
    {0xffffffffffffffff, 0x0000000000000001, "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c"sv,
     0x984494983714baa2},
    {0xffffffffffffffff, 0x0000000000000001, "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d"sv,
     0xeb95bfe2a1c49cef},
    {0xffffffffffffffff, 0x0000000000000001, "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e"sv,
     0xf816f060900bbb4c},
    {0xffffffffffffffff, 0x0000000000000001, "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"sv,
     0x0ebeca2fb2e621c3},
    {0xffffffffffffffff, 0x0000000000000001, "abc"sv, 0xb0f49e86a0aa77a0},
    {0xffffffffffffffff, 0x0000000000000001, "\x63\x61\x66\xc3\xa9\x20\xe2\x98\x83"sv, 0xe5dada384cc1014c},
    {0xffffffffffffffff, 0x0000000000000001,
     "\x2f\x68\x6f\x6d\x65\x2f\x75\x73\x65\x72\x2f\x2e\x63\x6f\x6e\x66\x69\x67\x2f\x6e\x75\x76\x65\x78\x2f\x72\x65\x63\x69\x70\x65\x73\x2f\x64\x61\x69\x6c\x79\x2d\x72\x65\x70\x6f\x72\x74\x2e\x79\x61\x6d\x6c\xff"sv,
     0x8f6004438b08b41b},
    {0xffffffffffffffff, 0x0000000000000001,
     "\x72\x65\x63\x69\x70\x65\x73\x2f\x73\x74\x61\x6e\x64\x75\x70\x2e\x79\x61\x6d\x6c\xff"sv, 0x4a921d0ae0c559c1},
    {0xffffffffffffffff, 0x0000000000000001, LONG, 0xe33be57de15b2d51},
};

TEST(Siphash13, MatchesTheOracleOnEveryVector) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(siphash_1_3(v.k0, v.k1, v.input), v.expected)
        << "key " << std::hex << v.k0 << "," << v.k1 << " input of " << std::dec << v.input.size() << " bytes";
  }
}

}  // namespace
}  // namespace nuvex::base
