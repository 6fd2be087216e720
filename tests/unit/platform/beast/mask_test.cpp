// The masking of outgoing frames (src/platform/beast/mask.cpp), through the
// functions Beast's writer calls.
#include <boost/beast/websocket/detail/mask.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

namespace detail = boost::beast::websocket::detail;

constexpr std::uint32_t kKey = 0x89abcdefu;

// Byte i of a payload is XORed with byte i % 4 of the key, the key's lowest
// byte first: the key as the frame header carries it.
std::string masked(const std::string& payload, std::uint32_t key) {
  std::string out = payload;
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(out[i] ^ static_cast<char>((key >> (8 * (i % 4))) & 0xff));
  return out;
}

std::string payloadOf(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Masks `payload` in place in the pieces that `cuts` (ascending) mark out,
// starting `offset` bytes into a buffer so that no piece need be aligned.
std::string maskInPieces(const std::string& payload, const std::vector<size_t>& cuts,
                         size_t offset) {
  std::string buffer(offset, 'x');
  buffer += payload;
  buffer += "guard";
  detail::prepared_key key;
  detail::prepare_key(key, kKey);
  size_t from = 0;
  for (size_t k = 0; k <= cuts.size(); ++k) {
    size_t to = k < cuts.size() ? cuts[k] : payload.size();
    detail::mask_inplace(boost::asio::mutable_buffer(buffer.data() + offset + from, to - from),
                         key);
    from = to;
  }
  EXPECT_EQ(buffer.substr(0, offset), std::string(offset, 'x'));
  EXPECT_EQ(buffer.substr(offset + payload.size()), "guard") << "wrote past the piece";
  return buffer.substr(offset, payload.size());
}

TEST(MaskTest, EverySizeInOnePieceAtEveryAlignment) {
  for (size_t size = 0; size <= 70; ++size) {
    const std::string payload = payloadOf(size, static_cast<unsigned>(size));
    for (size_t offset = 0; offset < 4; ++offset)
      EXPECT_EQ(maskInPieces(payload, {}, offset), masked(payload, kKey))
          << "size " << size << ", offset " << offset;
  }
}

// Beast masks a frame's payload as it fills its write buffer: in pieces of
// any size. Each piece goes on with the key where the last one ended.
TEST(MaskTest, PiecesGoOnWhereTheLastOneEnded) {
  std::mt19937 gen(7);
  for (int round = 0; round < 300; ++round) {
    const size_t size = gen() % 200;
    const std::string payload = payloadOf(size, static_cast<unsigned>(round));
    std::vector<size_t> cuts;
    for (size_t at = 0; size > 0;) {
      at += 1 + gen() % 37;
      if (at >= size) break;
      cuts.push_back(at);
    }
    ASSERT_EQ(maskInPieces(payload, cuts, gen() % 4), masked(payload, kKey))
        << "round " << round << ", size " << size << ", " << cuts.size() << " cuts";
  }
}

TEST(MaskTest, MaskingTwiceGivesThePayloadBack) {
  const std::string payload = payloadOf(100000, 3);
  std::string buffer = payload;
  for (int i = 0; i < 2; ++i) {
    detail::prepared_key key;
    detail::prepare_key(key, 0x01020304u);
    detail::mask_inplace(boost::asio::mutable_buffer(buffer.data(), buffer.size()), key);
    if (i == 0) {
      EXPECT_EQ(buffer, masked(payload, 0x01020304u));
    }
  }
  EXPECT_EQ(buffer, payload);
}

}  // namespace
