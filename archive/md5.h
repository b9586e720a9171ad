#pragma once
// MD5 (RFC 1321) as the system's own routine, and the forms of it that the rest
// of the system uses: a context fed piece by piece, one-call digests of a
// memory block, per-slice digests of a file ("ETags") and upper-case hex text.
//
// The module keeps no state: every context belongs to its caller (a plain
// record, see foundation/digest_hooks.h), so any number of threads may hash at
// once on separate contexts. A context shared between threads needs the
// caller's own lock. Nothing here raises except CalcETag with a null target
// and CalcETagSliceCount with a slice size below 512 (SoftException).
#include <cstdint>

#include "foundation/digest_hooks.h"

namespace vantorell {

// Clears the whole context, then sets the RFC 1321 initial chaining values.
void MD5Init(TETagContext& context);
// Adds count bytes (a negative count adds nothing).
void MD5Update(TETagContext& context, const void* data, int32_t count);
// Adds a large buffer; the digest is the same as with MD5Update.
void MD5UpdateBuffer(TETagContext& context, const void* data, int32_t count);
// Pads, appends the bit count, writes the digest and clears the context to
// zero; it serves again only after MD5Init. To keep hashing after taking the
// digest so far, finalise a copy of the context.
void MD5Final(TETagDigest& digest, TETagContext& context);
// The block transform over one 64-byte block (sixteen little-endian words).
void MD5Transform(TETagState& state, const uint8_t* block);

using digests::CalcETagSliceCount;
using digests::MD5DigestToHex;
using digests::PresetDigest;

bool MD5DigestsEqual(const TETagDigest& a, const TETagDigest& b);
// Upper-case hex text of the MD5 of one block.
RawByteString MD5OfBufferToHex(const void* data, int32_t count);
// Writes the MD5 of count bytes at data to the 16 bytes at target. A null
// target raises SoftException "CalcETag: PETag is nil" before anything is read.
void CalcETag(const void* data, int32_t count, PETag target);

// The digests of every Slice bytes of the Length bytes at Data (the last
// slice may be shorter), 16 bytes each in slice order at Target: the same
// bytes as CalcETag slice by slice. Where the processor has wide vectors,
// 8 or 16 slices are hashed at once, one in each vector lane; MaxLanes
// (16, 8 or 1; 0 for no limit) caps that. Slice is 1 to INT32_MAX
// (SoftException otherwise).
void CalcETags(const void* data, int64_t length, int64_t slice, uint8_t* target,
               int max_lanes = 0);

// The MD5 of each of Count messages (Lengths[i] bytes at Data[i], 0 to
// INT32_MAX; SoftException otherwise), 16 bytes each in order at Target:
// the same bytes as CalcETag of each. Where the processor has wide vectors,
// 8 or 16 messages are hashed at once, one in each vector lane, each lane
// for as many blocks as its message has: messages of about the same length
// share the lanes best. MaxLanes as for CalcETags.
void CalcETagsOfMessages(const uint8_t* const* data, const int64_t* lengths, int count,
                         uint8_t* target, int max_lanes = 0);

// How many slices CalcETags (or messages CalcETagsOfMessages) hashes at
// once on this processor with MaxLanes as its cap (16, 8 or 1).
int ETagLanes(int max_lanes = 0);

}  // namespace vantorell
