// The masking of WebSocket frames, in place of Beast's own.
//
// A client masks every byte it sends (RFC 6455, 5.3): each byte is XORed
// with the byte of a four-byte key at its offset in the frame's payload.
// Beast's loop takes a byte at a time, about one and a half instructions a
// byte: on a 1 MiB answer, a sizeable share of the agent's work on it. This
// one takes sixteen bytes at a time. The bytes written are the same.
//
// It keeps the contract of Beast's function: a payload may be masked in
// pieces; after each piece the key is turned so that the next piece goes
// on where this one ended.

#include <boost/beast/websocket/detail/mask.hpp>

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace boost::beast::websocket::detail {

void prepare_key(prepared_key& prepared, std::uint32_t key) {
  prepared[0] = static_cast<unsigned char>(key & 0xff);
  prepared[1] = static_cast<unsigned char>((key >> 8) & 0xff);
  prepared[2] = static_cast<unsigned char>((key >> 16) & 0xff);
  prepared[3] = static_cast<unsigned char>((key >> 24) & 0xff);
}

void mask_inplace(net::mutable_buffer const& b, prepared_key& key) {
  auto* p = static_cast<unsigned char*>(b.data());
  std::size_t n = b.size();
  // The key as it lies in memory, repeated: every whole group of four
  // bytes from p on takes it as it is.
  std::uint32_t k4;
  std::memcpy(&k4, key.data(), 4);
#if defined(__SSE2__)
  const __m128i k16 = _mm_set1_epi32(static_cast<int>(k4));
  for (; n >= 16; p += 16, n -= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_xor_si128(v, k16));
  }
#endif
  const std::uint64_t k8 = (static_cast<std::uint64_t>(k4) << 32) | k4;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    v ^= k8;
    std::memcpy(p, &v, 8);
  }
  if (n >= 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    v ^= k4;
    std::memcpy(p, &v, 4);
    p += 4;
    n -= 4;
  }
  if (n == 0) return;
  // Fewer than four left: the next piece starts at key byte n.
  const prepared_key was = key;
  for (std::size_t i = 0; i < n; ++i) p[i] ^= was[i];
  for (std::size_t i = 0; i < 4; ++i) key[i] = was[(i + n) % 4];
}

}  // namespace boost::beast::websocket::detail
