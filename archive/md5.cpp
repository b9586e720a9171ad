#include "archive/md5.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VANTORELL_MD5_LANES 1
#endif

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


namespace {

// The RFC 1321 constants and shifts in step order, shared by the lane
// kernels below (the scalar transform has them written out).
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};


#ifdef VANTORELL_MD5_LANES

// Both kernels hash Lanes slices of Stride bytes laid end to end, each a
// whole number of 64-byte blocks (Blocks of them), one slice per 32-bit
// lane: lane i reads its message words at Data + i * Stride with a gather.
// Every slice has the same length, so the closing block (0x80, zeros, the
// bit count) is the same for all lanes and is hashed once more at the end.
// The round functions, steps and constants are those of the scalar
// transform; only the width differs.

#define MD5L_ROUNDS(STEP, F, G, H, I, X)                                        \
  STEP(F, a, b, c, d, X(0), 0, 7);    STEP(F, d, a, b, c, X(1), 1, 12);       \
  STEP(F, c, d, a, b, X(2), 2, 17);   STEP(F, b, c, d, a, X(3), 3, 22);       \
  STEP(F, a, b, c, d, X(4), 4, 7);    STEP(F, d, a, b, c, X(5), 5, 12);       \
  STEP(F, c, d, a, b, X(6), 6, 17);   STEP(F, b, c, d, a, X(7), 7, 22);       \
  STEP(F, a, b, c, d, X(8), 8, 7);    STEP(F, d, a, b, c, X(9), 9, 12);       \
  STEP(F, c, d, a, b, X(10), 10, 17); STEP(F, b, c, d, a, X(11), 11, 22);     \
  STEP(F, a, b, c, d, X(12), 12, 7);  STEP(F, d, a, b, c, X(13), 13, 12);     \
  STEP(F, c, d, a, b, X(14), 14, 17); STEP(F, b, c, d, a, X(15), 15, 22);     \
  STEP(G, a, b, c, d, X(1), 16, 5);   STEP(G, d, a, b, c, X(6), 17, 9);       \
  STEP(G, c, d, a, b, X(11), 18, 14); STEP(G, b, c, d, a, X(0), 19, 20);      \
  STEP(G, a, b, c, d, X(5), 20, 5);   STEP(G, d, a, b, c, X(10), 21, 9);      \
  STEP(G, c, d, a, b, X(15), 22, 14); STEP(G, b, c, d, a, X(4), 23, 20);      \
  STEP(G, a, b, c, d, X(9), 24, 5);   STEP(G, d, a, b, c, X(14), 25, 9);      \
  STEP(G, c, d, a, b, X(3), 26, 14);  STEP(G, b, c, d, a, X(8), 27, 20);      \
  STEP(G, a, b, c, d, X(13), 28, 5);  STEP(G, d, a, b, c, X(2), 29, 9);       \
  STEP(G, c, d, a, b, X(7), 30, 14);  STEP(G, b, c, d, a, X(12), 31, 20);     \
  STEP(H, a, b, c, d, X(5), 32, 4);   STEP(H, d, a, b, c, X(8), 33, 11);      \
  STEP(H, c, d, a, b, X(11), 34, 16); STEP(H, b, c, d, a, X(14), 35, 23);     \
  STEP(H, a, b, c, d, X(1), 36, 4);   STEP(H, d, a, b, c, X(4), 37, 11);      \
  STEP(H, c, d, a, b, X(7), 38, 16);  STEP(H, b, c, d, a, X(10), 39, 23);     \
  STEP(H, a, b, c, d, X(13), 40, 4);  STEP(H, d, a, b, c, X(0), 41, 11);      \
  STEP(H, c, d, a, b, X(3), 42, 16);  STEP(H, b, c, d, a, X(6), 43, 23);      \
  STEP(H, a, b, c, d, X(9), 44, 4);   STEP(H, d, a, b, c, X(12), 45, 11);     \
  STEP(H, c, d, a, b, X(15), 46, 16); STEP(H, b, c, d, a, X(2), 47, 23);      \
  STEP(I, a, b, c, d, X(0), 48, 6);   STEP(I, d, a, b, c, X(7), 49, 10);      \
  STEP(I, c, d, a, b, X(14), 50, 15); STEP(I, b, c, d, a, X(5), 51, 21);      \
  STEP(I, a, b, c, d, X(12), 52, 6);  STEP(I, d, a, b, c, X(3), 53, 10);      \
  STEP(I, c, d, a, b, X(10), 54, 15); STEP(I, b, c, d, a, X(1), 55, 21);      \
  STEP(I, a, b, c, d, X(8), 56, 6);   STEP(I, d, a, b, c, X(15), 57, 10);     \
  STEP(I, c, d, a, b, X(6), 58, 15);  STEP(I, b, c, d, a, X(13), 59, 21);     \
  STEP(I, a, b, c, d, X(4), 60, 6);   STEP(I, d, a, b, c, X(11), 61, 10);     \
  STEP(I, c, d, a, b, X(2), 62, 15);  STEP(I, b, c, d, a, X(9), 63, 21)

// The closing block of a message of Bits bits that ends on a block border.
void ClosingBlock(uint64_t bits, uint32_t words[16]) {
  for (int w = 0; w < 16; ++w) words[w] = 0;
  words[0] = 0x80;
  words[14] = static_cast<uint32_t>(bits);
  words[15] = static_cast<uint32_t>(bits >> 32);
}

// Writes lane I's chaining values as its 16-byte digest.
void StoreLaneDigests(const uint32_t* a, const uint32_t* b, const uint32_t* c, const uint32_t* d,
                      int lanes, uint8_t* target) {
  for (int i = 0; i < lanes; ++i) {
    StoreLE32(target + 16 * i, a[i]);
    StoreLE32(target + 16 * i + 4, b[i]);
    StoreLE32(target + 16 * i + 8, c[i]);
    StoreLE32(target + 16 * i + 12, d[i]);
  }
}

// ---- Whole messages of their own lengths, one per lane: each lane reads
// the message's whole blocks where they lie, then its closing blocks (the
// rest of the message, 0x80, zeros, the bit count) from a copy. A lane
// that has no message, or whose message has ended, reads its closing copy
// and keeps its chaining values.

struct TLaneMessage {
  const uint8_t* data = nullptr;
  int64_t full = 0;    // whole 64-byte blocks at data
  int64_t blocks = 0;  // full and the closing ones; 0: an idle lane
  alignas(64) uint8_t closing[128];
};

void PrepareLane(TLaneMessage& m, const uint8_t* data, int64_t length) {
  m.data = data;
  m.full = length / 64;
  const int64_t rest = length % 64;
  std::memset(m.closing, 0, sizeof m.closing);
  if (rest > 0) std::memcpy(m.closing, data + m.full * 64, static_cast<size_t>(rest));
  m.closing[rest] = 0x80;
  const int64_t closing_blocks = rest < 56 ? 1 : 2;
  const uint64_t bits = static_cast<uint64_t>(length) * 8;
  for (int i = 0; i < 8; ++i)
    m.closing[closing_blocks * 64 - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
  m.blocks = m.full + closing_blocks;
}

inline const uint8_t* LaneBlock(const TLaneMessage& m, int64_t k) {
  if (k < m.full) return m.data + 64 * k;
  if (k < m.blocks) return m.closing + 64 * (k - m.full);
  return m.closing;
}

// ---- 16 lanes of 512-bit vectors. The round functions are each one
// three-input logic operation (its truth table over b, c, d as the
// immediate) and the rotation is one instruction. (The rotation and the
// gather are the forms with an explicit mask: the plain ones start from an
// undefined vector, which this compiler warns about.)

#define MD5L16_F 0xCA  // (b & c) | (~b & d)
#define MD5L16_G 0xE4  // (b & d) | (c & ~d)
#define MD5L16_H 0x96  // b ^ c ^ d
#define MD5L16_I 0x39  // c ^ (b | ~d)
#define MD5L16_STEP(FN, a, b, c, d, x, k, s)                                                 \
  a = _mm512_add_epi32(a, _mm512_add_epi32(x, _mm512_set1_epi32(static_cast<int>(kSine[k])))); \
  a = _mm512_add_epi32(a, _mm512_ternarylogic_epi32(b, c, d, FN));                           \
  a = _mm512_add_epi32(_mm512_maskz_rol_epi32(0xFFFF, a, s), b)

// (The instruction set is chosen per function, which gcc and clang both
// honour.)
__attribute__((target("avx512f"))) void MD5Lanes16(const uint8_t* data, int64_t stride,
                                                    int64_t blocks, uint8_t* target) {
  const __m512i index = _mm512_mullo_epi32(
      _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
      _mm512_set1_epi32(static_cast<int>(stride)));
  const __m512i zero = _mm512_setzero_si512();
  __m512i a = _mm512_set1_epi32(0x67452301), b = _mm512_set1_epi32(static_cast<int>(0xefcdab89u)),
          c = _mm512_set1_epi32(static_cast<int>(0x98badcfeu)), d = _mm512_set1_epi32(0x10325476);
  for (int64_t k = 0; k < blocks; ++k, data += 64) {
    __m512i x[16];
    for (int w = 0; w < 16; ++w) {
      x[w] = _mm512_mask_i32gather_epi32(zero, 0xFFFF, index, data + 4 * w, 1);
    }
    const __m512i aa = a, bb = b, cc = c, dd = d;
#define MD5L16_X(w) x[w]
    MD5L_ROUNDS(MD5L16_STEP, MD5L16_F, MD5L16_G, MD5L16_H, MD5L16_I, MD5L16_X);
#undef MD5L16_X
    a = _mm512_add_epi32(a, aa);
    b = _mm512_add_epi32(b, bb);
    c = _mm512_add_epi32(c, cc);
    d = _mm512_add_epi32(d, dd);
  }
  uint32_t closing[16];
  ClosingBlock(static_cast<uint64_t>(blocks) * 512, closing);
  {
    const __m512i aa = a, bb = b, cc = c, dd = d;
#define MD5L16_X(w) _mm512_set1_epi32(static_cast<int>(closing[w]))
    MD5L_ROUNDS(MD5L16_STEP, MD5L16_F, MD5L16_G, MD5L16_H, MD5L16_I, MD5L16_X);
#undef MD5L16_X
    a = _mm512_add_epi32(a, aa);
    b = _mm512_add_epi32(b, bb);
    c = _mm512_add_epi32(c, cc);
    d = _mm512_add_epi32(d, dd);
  }
  alignas(64) uint32_t sa[16], sb[16], sc[16], sd[16];
  _mm512_store_si512(sa, a);
  _mm512_store_si512(sb, b);
  _mm512_store_si512(sc, c);
  _mm512_store_si512(sd, d);
  StoreLaneDigests(sa, sb, sc, sd, 16, target);
}

// The messages of Lanes[0..15]; Most: the largest block count among them.
__attribute__((target("avx512f"))) void MD5Messages16(const TLaneMessage* lanes, int64_t most,
                                                      int count, uint8_t* target) {
  const __m256i none = _mm256_setzero_si256();
  const __m512i zero = _mm512_setzero_si512();
  __m512i a = _mm512_set1_epi32(0x67452301), b = _mm512_set1_epi32(static_cast<int>(0xefcdab89u)),
          c = _mm512_set1_epi32(static_cast<int>(0x98badcfeu)), d = _mm512_set1_epi32(0x10325476);
  for (int64_t k = 0; k < most; ++k) {
    alignas(64) const uint8_t* at[16];
    __mmask16 active = 0;
    for (int i = 0; i < 16; ++i) {
      at[i] = LaneBlock(lanes[i], k);
      if (k < lanes[i].blocks) active = static_cast<__mmask16>(active | (1u << i));
    }
    const __m512i low = _mm512_load_si512(at), high = _mm512_load_si512(at + 8);
    __m512i x[16];
    for (int w = 0; w < 16; ++w) {
      const __m512i step = _mm512_set1_epi64(4 * w);
      const __m256i l =
          _mm512_mask_i64gather_epi32(none, 0xFF, _mm512_add_epi64(low, step), nullptr, 1);
      const __m256i h =
          _mm512_mask_i64gather_epi32(none, 0xFF, _mm512_add_epi64(high, step), nullptr, 1);
      x[w] = _mm512_mask_inserti64x4(zero, 0xFF, _mm512_mask_inserti64x4(zero, 0xFF, zero, l, 0), h,
                                     1);
    }
    const __m512i aa = a, bb = b, cc = c, dd = d;
#define MD5L16_X(w) x[w]
    MD5L_ROUNDS(MD5L16_STEP, MD5L16_F, MD5L16_G, MD5L16_H, MD5L16_I, MD5L16_X);
#undef MD5L16_X
    a = _mm512_mask_add_epi32(aa, active, a, aa);
    b = _mm512_mask_add_epi32(bb, active, b, bb);
    c = _mm512_mask_add_epi32(cc, active, c, cc);
    d = _mm512_mask_add_epi32(dd, active, d, dd);
  }
  alignas(64) uint32_t sa[16], sb[16], sc[16], sd[16];
  _mm512_store_si512(sa, a);
  _mm512_store_si512(sb, b);
  _mm512_store_si512(sc, c);
  _mm512_store_si512(sd, d);
  StoreLaneDigests(sa, sb, sc, sd, count, target);
}

#undef MD5L16_STEP
#undef MD5L16_F
#undef MD5L16_G
#undef MD5L16_H
#undef MD5L16_I

// ---- 8 lanes of 256-bit vectors: the round functions and the rotation
// out of plain logic and shifts.

#define MD5L8_F(b, c, d) _mm256_xor_si256(_mm256_and_si256(_mm256_xor_si256(c, d), b), d)
#define MD5L8_G(b, c, d) _mm256_or_si256(_mm256_and_si256(d, b), _mm256_andnot_si256(d, c))
#define MD5L8_H(b, c, d) _mm256_xor_si256(_mm256_xor_si256(b, c), d)
#define MD5L8_I(b, c, d) _mm256_xor_si256(_mm256_or_si256(b, _mm256_xor_si256(d, ones)), c)
#define MD5L8_STEP(FN, a, b, c, d, x, k, s)                                                  \
  a = _mm256_add_epi32(a, _mm256_add_epi32(x, _mm256_set1_epi32(static_cast<int>(kSine[k])))); \
  a = _mm256_add_epi32(a, FN(b, c, d));                                                      \
  a = _mm256_add_epi32(_mm256_or_si256(_mm256_slli_epi32(a, s), _mm256_srli_epi32(a, 32 - s)), b)

__attribute__((target("avx2"))) void MD5Lanes8(const uint8_t* data, int64_t stride,
                                                int64_t blocks, uint8_t* target) {
  const __m256i index = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                           _mm256_set1_epi32(static_cast<int>(stride)));
  const __m256i ones = _mm256_set1_epi32(-1);
  __m256i a = _mm256_set1_epi32(0x67452301), b = _mm256_set1_epi32(static_cast<int>(0xefcdab89u)),
          c = _mm256_set1_epi32(static_cast<int>(0x98badcfeu)), d = _mm256_set1_epi32(0x10325476);
  for (int64_t k = 0; k < blocks; ++k, data += 64) {
    __m256i x[16];
    for (int w = 0; w < 16; ++w) {
      x[w] = _mm256_i32gather_epi32(reinterpret_cast<const int*>(data + 4 * w), index, 1);
    }
    const __m256i aa = a, bb = b, cc = c, dd = d;
#define MD5L8_X(w) x[w]
    MD5L_ROUNDS(MD5L8_STEP, MD5L8_F, MD5L8_G, MD5L8_H, MD5L8_I, MD5L8_X);
#undef MD5L8_X
    a = _mm256_add_epi32(a, aa);
    b = _mm256_add_epi32(b, bb);
    c = _mm256_add_epi32(c, cc);
    d = _mm256_add_epi32(d, dd);
  }
  uint32_t closing[16];
  ClosingBlock(static_cast<uint64_t>(blocks) * 512, closing);
  {
    const __m256i aa = a, bb = b, cc = c, dd = d;
#define MD5L8_X(w) _mm256_set1_epi32(static_cast<int>(closing[w]))
    MD5L_ROUNDS(MD5L8_STEP, MD5L8_F, MD5L8_G, MD5L8_H, MD5L8_I, MD5L8_X);
#undef MD5L8_X
    a = _mm256_add_epi32(a, aa);
    b = _mm256_add_epi32(b, bb);
    c = _mm256_add_epi32(c, cc);
    d = _mm256_add_epi32(d, dd);
  }
  alignas(32) uint32_t sa[8], sb[8], sc[8], sd[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(sa), a);
  _mm256_store_si256(reinterpret_cast<__m256i*>(sb), b);
  _mm256_store_si256(reinterpret_cast<__m256i*>(sc), c);
  _mm256_store_si256(reinterpret_cast<__m256i*>(sd), d);
  StoreLaneDigests(sa, sb, sc, sd, 8, target);
}

__attribute__((target("avx2"))) void MD5Messages8(const TLaneMessage* lanes, int64_t most,
                                                  int count, uint8_t* target) {
  const __m256i ones = _mm256_set1_epi32(-1);
  const __m128i all = _mm_set1_epi32(-1);
  const __m128i none = _mm_setzero_si128();
  __m256i a = _mm256_set1_epi32(0x67452301), b = _mm256_set1_epi32(static_cast<int>(0xefcdab89u)),
          c = _mm256_set1_epi32(static_cast<int>(0x98badcfeu)), d = _mm256_set1_epi32(0x10325476);
  for (int64_t k = 0; k < most; ++k) {
    alignas(32) const uint8_t* at[8];
    alignas(32) int32_t active[8];
    for (int i = 0; i < 8; ++i) {
      at[i] = LaneBlock(lanes[i], k);
      active[i] = k < lanes[i].blocks ? -1 : 0;
    }
    const __m256i low = _mm256_load_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i high = _mm256_load_si256(reinterpret_cast<const __m256i*>(at + 4));
    __m256i x[16];
    for (int w = 0; w < 16; ++w) {
      const __m256i step = _mm256_set1_epi64x(4 * w);
      const __m128i l =
          _mm256_mask_i64gather_epi32(none, nullptr, _mm256_add_epi64(low, step), all, 1);
      const __m128i h =
          _mm256_mask_i64gather_epi32(none, nullptr, _mm256_add_epi64(high, step), all, 1);
      x[w] = _mm256_set_m128i(h, l);
    }
    const __m256i aa = a, bb = b, cc = c, dd = d;
#define MD5L8_X(w) x[w]
    MD5L_ROUNDS(MD5L8_STEP, MD5L8_F, MD5L8_G, MD5L8_H, MD5L8_I, MD5L8_X);
#undef MD5L8_X
    const __m256i keep = _mm256_load_si256(reinterpret_cast<const __m256i*>(active));
    a = _mm256_blendv_epi8(aa, _mm256_add_epi32(a, aa), keep);
    b = _mm256_blendv_epi8(bb, _mm256_add_epi32(b, bb), keep);
    c = _mm256_blendv_epi8(cc, _mm256_add_epi32(c, cc), keep);
    d = _mm256_blendv_epi8(dd, _mm256_add_epi32(d, dd), keep);
  }
  alignas(32) uint32_t sa[8], sb[8], sc[8], sd[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(sa), a);
  _mm256_store_si256(reinterpret_cast<__m256i*>(sb), b);
  _mm256_store_si256(reinterpret_cast<__m256i*>(sc), c);
  _mm256_store_si256(reinterpret_cast<__m256i*>(sd), d);
  StoreLaneDigests(sa, sb, sc, sd, count, target);
}

#undef MD5L8_STEP
#undef MD5L8_F
#undef MD5L8_G
#undef MD5L8_H
#undef MD5L8_I
#undef MD5L_ROUNDS

// The widest lanes this processor has, found once.
int ProcessorLanes() {
  static const int lanes = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return 16;
    if (__builtin_cpu_supports("avx2")) return 8;
    return 1;
  }();
  return lanes;
}

#else
int ProcessorLanes() { return 1; }
#endif

}  // namespace

int ETagLanes(int max_lanes) {
  const int lanes = ProcessorLanes();
  if (max_lanes >= 16 || max_lanes <= 0) return lanes;
  if (max_lanes >= 8) return std::min(lanes, 8);
  return 1;
}

void CalcETags(const void* data, int64_t length, int64_t slice, uint8_t* target, int max_lanes) {
  if (slice < 1 || slice > INT32_MAX) throw SoftException("CalcETags: slice size out of range");
  const auto* in = static_cast<const uint8_t*>(data);
#ifdef VANTORELL_MD5_LANES
  int64_t whole = length / slice;  // slices of full length
  const int lanes = ETagLanes(max_lanes);
  // The lanes take whole slices of whole blocks; a lane's offset must fit
  // a gather's 32-bit index.
  if (lanes > 1 && slice % 64 == 0 && slice <= INT32_MAX / 16) {
    for (; whole >= lanes; whole -= lanes) {
      if (lanes == 16) {
        MD5Lanes16(in, slice, slice / 64, target);
      } else {
        MD5Lanes8(in, slice, slice / 64, target);
      }
      in += lanes * slice;
      length -= lanes * slice;
      target += lanes * 16;
    }
  }
#endif
  for (; length > 0; in += slice, length -= slice, target += 16) {
    CalcETag(in, static_cast<int32_t>(std::min(slice, length)), target);
  }
}

void CalcETagsOfMessages(const uint8_t* const* data, const int64_t* lengths, int count,
                         uint8_t* target, int max_lanes) {
  for (int i = 0; i < count; ++i) {
    if (lengths[i] < 0 || lengths[i] > INT32_MAX) {
      throw SoftException("CalcETagsOfMessages: length out of range");
    }
  }
#ifdef VANTORELL_MD5_LANES
  const int lanes = ETagLanes(max_lanes);
  // A few messages are hashed faster one by one than in mostly idle lanes.
  constexpr int kFewestInLanes = 3;
  while (lanes > 1 && count >= kFewestInLanes) {
    const int n = std::min(count, lanes);
    TLaneMessage group[16];
    int64_t most = 0;
    for (int i = 0; i < n; ++i) {
      PrepareLane(group[i], data[i], lengths[i]);
      most = std::max(most, group[i].blocks);
    }
    if (lanes == 16) {
      MD5Messages16(group, most, n, target);
    } else {
      MD5Messages8(group, most, n, target);
    }
    data += n;
    lengths += n;
    count -= n;
    target += 16 * n;
  }
#else
  (void)max_lanes;
#endif
  for (int i = 0; i < count; ++i) {
    CalcETag(data[i], static_cast<int32_t>(lengths[i]), target + 16 * i);
  }
}

}  // namespace vantorell
