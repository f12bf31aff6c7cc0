// Word access and rotations shared by the cipher and digest modules. Loads
// and stores go through memcpy, so buffers need no particular alignment.
#pragma once

#include <cstdint>
#include <cstring>

namespace ovk {

inline uint32_t rol32(uint32_t x, unsigned n) { return (x << (n & 31)) | (x >> ((32 - n) & 31)); }
inline uint32_t ror32(uint32_t x, unsigned n) { return (x >> (n & 31)) | (x << ((32 - n) & 31)); }

inline uint32_t load_be32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline void store_be32(unsigned char* p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline uint32_t load_le32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void store_le32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, 4); }

// out = a XOR b over n bytes, a word at a time; out may equal a or b.
inline void xor_bytes(unsigned char* out, const unsigned char* a, const unsigned char* b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    x ^= y;
    std::memcpy(out + i, &x, 8);
  }
  for (; i < n; i++) out[i] = static_cast<unsigned char>(a[i] ^ b[i]);
}

}  // namespace ovk
