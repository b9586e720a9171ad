#include "archive/md5.h"

#include <cstring>

namespace vantorell {
namespace {

inline uint32_t Rotl(uint32_t v, int s) { return (v << s) | (v >> (32 - s)); }

inline uint32_t LoadLE32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

inline void StoreLE32(uint8_t* p, uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  std::memcpy(p, &v, 4);
}

// The round steps are written so that the part of each step that does not
// depend on the value computed by the step before (the message word, the
// constant and, in the second round, the term without b) can start early; MD5
// is one long dependency chain, and this keeps that chain short.
#define MD5_F(a, b, c, d, x, t, s)              \
  a += (x) + (t) + ((((c) ^ (d)) & (b)) ^ (d)); \
  a = Rotl(a, s) + (b)

#define MD5_G(a, b, c, d, x, t, s) \
  a += (x) + (t) + (~(d) & (c));   \
  a += (d) & (b);                  \
  a = Rotl(a, s) + (b)

#define MD5_H(a, b, c, d, x, t, s)    \
  a += (x) + (t) + ((c) ^ (d) ^ (b)); \
  a = Rotl(a, s) + (b)

#define MD5_I(a, b, c, d, x, t, s)       \
  a += (x) + (t) + (((b) | ~(d)) ^ (c)); \
  a = Rotl(a, s) + (b)

// Transforms count consecutive 64-byte blocks, keeping the chaining values in
// registers from block to block.
void MD5Blocks(TETagState& state, const uint8_t* p, size_t count) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; count > 0; --count, p += 64) {
    const uint32_t x0 = LoadLE32(p), x1 = LoadLE32(p + 4), x2 = LoadLE32(p + 8),
                   x3 = LoadLE32(p + 12), x4 = LoadLE32(p + 16), x5 = LoadLE32(p + 20),
                   x6 = LoadLE32(p + 24), x7 = LoadLE32(p + 28), x8 = LoadLE32(p + 32),
                   x9 = LoadLE32(p + 36), x10 = LoadLE32(p + 40), x11 = LoadLE32(p + 44),
                   x12 = LoadLE32(p + 48), x13 = LoadLE32(p + 52), x14 = LoadLE32(p + 56),
                   x15 = LoadLE32(p + 60);
    const uint32_t aa = a, bb = b, cc = c, dd = d;

    MD5_F(a, b, c, d, x0, 0xd76aa478, 7);
    MD5_F(d, a, b, c, x1, 0xe8c7b756, 12);
    MD5_F(c, d, a, b, x2, 0x242070db, 17);
    MD5_F(b, c, d, a, x3, 0xc1bdceee, 22);
    MD5_F(a, b, c, d, x4, 0xf57c0faf, 7);
    MD5_F(d, a, b, c, x5, 0x4787c62a, 12);
    MD5_F(c, d, a, b, x6, 0xa8304613, 17);
    MD5_F(b, c, d, a, x7, 0xfd469501, 22);
    MD5_F(a, b, c, d, x8, 0x698098d8, 7);
    MD5_F(d, a, b, c, x9, 0x8b44f7af, 12);
    MD5_F(c, d, a, b, x10, 0xffff5bb1, 17);
    MD5_F(b, c, d, a, x11, 0x895cd7be, 22);
    MD5_F(a, b, c, d, x12, 0x6b901122, 7);
    MD5_F(d, a, b, c, x13, 0xfd987193, 12);
    MD5_F(c, d, a, b, x14, 0xa679438e, 17);
    MD5_F(b, c, d, a, x15, 0x49b40821, 22);

    MD5_G(a, b, c, d, x1, 0xf61e2562, 5);
    MD5_G(d, a, b, c, x6, 0xc040b340, 9);
    MD5_G(c, d, a, b, x11, 0x265e5a51, 14);
    MD5_G(b, c, d, a, x0, 0xe9b6c7aa, 20);
    MD5_G(a, b, c, d, x5, 0xd62f105d, 5);
    MD5_G(d, a, b, c, x10, 0x02441453, 9);
    MD5_G(c, d, a, b, x15, 0xd8a1e681, 14);
    MD5_G(b, c, d, a, x4, 0xe7d3fbc8, 20);
    MD5_G(a, b, c, d, x9, 0x21e1cde6, 5);
    MD5_G(d, a, b, c, x14, 0xc33707d6, 9);
    MD5_G(c, d, a, b, x3, 0xf4d50d87, 14);
    MD5_G(b, c, d, a, x8, 0x455a14ed, 20);
    MD5_G(a, b, c, d, x13, 0xa9e3e905, 5);
    MD5_G(d, a, b, c, x2, 0xfcefa3f8, 9);
    MD5_G(c, d, a, b, x7, 0x676f02d9, 14);
    MD5_G(b, c, d, a, x12, 0x8d2a4c8a, 20);

    MD5_H(a, b, c, d, x5, 0xfffa3942, 4);
    MD5_H(d, a, b, c, x8, 0x8771f681, 11);
    MD5_H(c, d, a, b, x11, 0x6d9d6122, 16);
    MD5_H(b, c, d, a, x14, 0xfde5380c, 23);
    MD5_H(a, b, c, d, x1, 0xa4beea44, 4);
    MD5_H(d, a, b, c, x4, 0x4bdecfa9, 11);
    MD5_H(c, d, a, b, x7, 0xf6bb4b60, 16);
    MD5_H(b, c, d, a, x10, 0xbebfbc70, 23);
    MD5_H(a, b, c, d, x13, 0x289b7ec6, 4);
    MD5_H(d, a, b, c, x0, 0xeaa127fa, 11);
    MD5_H(c, d, a, b, x3, 0xd4ef3085, 16);
    MD5_H(b, c, d, a, x6, 0x04881d05, 23);
    MD5_H(a, b, c, d, x9, 0xd9d4d039, 4);
    MD5_H(d, a, b, c, x12, 0xe6db99e5, 11);
    MD5_H(c, d, a, b, x15, 0x1fa27cf8, 16);
    MD5_H(b, c, d, a, x2, 0xc4ac5665, 23);

    MD5_I(a, b, c, d, x0, 0xf4292244, 6);
    MD5_I(d, a, b, c, x7, 0x432aff97, 10);
    MD5_I(c, d, a, b, x14, 0xab9423a7, 15);
    MD5_I(b, c, d, a, x5, 0xfc93a039, 21);
    MD5_I(a, b, c, d, x12, 0x655b59c3, 6);
    MD5_I(d, a, b, c, x3, 0x8f0ccc92, 10);
    MD5_I(c, d, a, b, x10, 0xffeff47d, 15);
    MD5_I(b, c, d, a, x1, 0x85845dd1, 21);
    MD5_I(a, b, c, d, x8, 0x6fa87e4f, 6);
    MD5_I(d, a, b, c, x15, 0xfe2ce6e0, 10);
    MD5_I(c, d, a, b, x6, 0xa3014314, 15);
    MD5_I(b, c, d, a, x13, 0x4e0811a1, 21);
    MD5_I(a, b, c, d, x4, 0xf7537e82, 6);
    MD5_I(d, a, b, c, x11, 0xbd3af235, 10);
    MD5_I(c, d, a, b, x2, 0x2ad7d2bb, 15);
    MD5_I(b, c, d, a, x9, 0xeb86d391, 21);

    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

// Overwrites a record in a way the compiler may not drop as a dead store.
void ClearContext(TETagContext& context) {
  volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(&context);
  for (size_t i = 0; i < sizeof(context); ++i) p[i] = 0;
}

}  // namespace

void MD5Transform(TETagState& state, const uint8_t* block) { MD5Blocks(state, block, 1); }

void MD5Init(TETagContext& context) {
  std::memset(&context, 0, sizeof(context));
  context.State = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
}

void MD5Update(TETagContext& context, const void* data, int32_t count) {
  if (count <= 0) return;
  const auto* in = static_cast<const uint8_t*>(data);
  size_t left = static_cast<size_t>(count);
  size_t used = (context.Count[0] >> 3) & 63;
  // The bit count is a 64-bit number kept as two words, low word first.
  const uint64_t bits =
      ((static_cast<uint64_t>(context.Count[1]) << 32) | context.Count[0]) + uint64_t(left) * 8;
  context.Count[0] = static_cast<uint32_t>(bits);
  context.Count[1] = static_cast<uint32_t>(bits >> 32);

  if (used > 0) {
    const size_t take = left < 64 - used ? left : 64 - used;
    std::memcpy(context.Buffer + used, in, take);
    used += take;
    in += take;
    left -= take;
    if (used < 64) return;
    MD5Blocks(context.State, context.Buffer, 1);
  }
  // Whole blocks straight from the caller's data: the digest is the same as
  // going through Buffer, without the copy.
  if (left >= 64) {
    MD5Blocks(context.State, in, left / 64);
    in += left & ~size_t(63);
    left &= 63;
  }
  if (left > 0) std::memcpy(context.Buffer, in, left);
}

void MD5UpdateBuffer(TETagContext& context, const void* data, int32_t count) {
  // Feeding a large block needs no staging buffer here: MD5Update reads whole
  // blocks in place and allocates nothing.
  MD5Update(context, data, count);
}

void MD5Final(TETagDigest& digest, TETagContext& context) {
  uint8_t length[8];
  StoreLE32(length, context.Count[0]);
  StoreLE32(length + 4, context.Count[1]);
  const size_t used = (context.Count[0] >> 3) & 63;
  static const uint8_t kPadding[64] = {0x80};
  const size_t pad = used < 56 ? 56 - used : 120 - used;
  MD5Update(context, kPadding, static_cast<int32_t>(pad));
  MD5Update(context, length, 8);
  for (int i = 0; i < 4; ++i) StoreLE32(digest.data() + 4 * i, context.State[i]);
  ClearContext(context);
}

bool MD5DigestsEqual(const TETagDigest& a, const TETagDigest& b) { return a == b; }

RawByteString MD5OfBufferToHex(const void* data, int32_t count) {
  TETagDigest digest;
  PresetDigest(digest);
  TETagContext context;
  MD5Init(context);
  MD5UpdateBuffer(context, data, count);
  MD5Final(digest, context);
  return MD5DigestToHex(digest);
}

void CalcETag(const void* data, int32_t count, PETag target) {
  if (target == nullptr) throw SoftException("CalcETag: PETag is nil");
  TETagDigest digest;
  TETagContext context;
  MD5Init(context);
  MD5UpdateBuffer(context, data, count);
  MD5Final(digest, context);
  std::memcpy(target, digest.data(), digest.size());
}

}  // namespace vantorell
