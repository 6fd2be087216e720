#include "platform/digest/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane {
namespace {

struct DigestCase {
  std::string input;
  std::string hex;
};

class Sha256HexTest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(Sha256HexTest, MatchesKnownDigest) {
  EXPECT_EQ(sha256Hex(GetParam().input), GetParam().hex);
}

// FIPS 180-2 vectors (empty, one block, two blocks, a million 'a') and a NUL
// byte inside the input, which must not end it.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Sha256HexTest,
    ::testing::Values(
        DigestCase{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        DigestCase{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        DigestCase{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        DigestCase{std::string("a\0b", 3),
                   "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
        DigestCase{std::string(1000000, 'a'),
                   "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}));

}  // namespace
}  // namespace tolvane
