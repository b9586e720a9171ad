#pragma once
// The base of the ZIP engine's coding objects (the AES cipher of the WinZip
// AES transform is the only one in use): TProtection codes data in place for
// one of five actions and passes the same data to a protection object chained
// behind it, so that ciphers can be stacked. Besides one buffer it codes a
// stream, a file or a string. Also the byte helpers the ciphers share and the
// unit's start-up (string-format registry, swap hooks).
//
// Ownership: a chain holds the object chained behind it through a shared
// pointer (one reference per chain it is in); an object that nobody else holds
// is freed when it leaves its last chain. An object is used by one thread at a
// time; the unit variables are written during start-up only.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/exceptions.h"
#include "foundation/stream.h"
#include "foundation/types.h"
#include "zip/string_formats.h"

namespace vantorell {

enum class TPAction : uint8_t {
  paEncode = 0,
  paDecode = 1,
  paScramble = 2,
  paCalc = 3,
  paWipe = 4
};

// A set of actions, bit n standing for action n.
struct TPActions {
  uint8_t Bits = 0;
  bool Contains(TPAction a) const { return (Bits >> static_cast<int>(a)) & 1; }
  void Include(TPAction a) { Bits = static_cast<uint8_t>(Bits | (1u << static_cast<int>(a))); }
  void Exclude(TPAction a) { Bits = static_cast<uint8_t>(Bits & ~(1u << static_cast<int>(a))); }
};

class TProtection;
using TProgressEvent = std::function<void(TProtection* sender, int32_t current, int32_t maximal)>;

VANTORELL_EXCEPTION(EProtection, EBaseException);

class TProtection {
 public:
  TProtection();
  virtual ~TProtection();
  TProtection(const TProtection&) = delete;
  TProtection& operator=(const TProtection&) = delete;
  virtual const char* ClassName() const { return "TProtection"; }

  // Chains value behind this object. A chain that would lead back to this
  // object raises EProtection and changes nothing.
  void SetChained(std::shared_ptr<TProtection> value);
  TProtection* GetChained() const { return FChained.get(); }
  int32_t RefCount() const { return FRefCount; }

  virtual void BeginAction(TPAction action);
  virtual void EndAction(TPAction action);
  // Codes size bytes in place.
  virtual void ApplyToBuffer(void* buffer, int32_t size, TPAction action);
  // Codes data_size bytes of source into dest (source itself when dest is
  // null; the whole of source from its start when data_size is negative).
  virtual void ApplyToStream(TStream* source, TStream* dest, int32_t data_size, TPAction action);
  virtual void ApplyToFile(const UnicodeString& source, const UnicodeString& dest, TPAction action);
  // Codes a string; the coded bytes are presented in a string format (see
  // string_formats.h): decoding reads the format, every other action writes it.
  virtual RawByteString ApplyToString(const RawByteString& source, TPAction action, int32_t format);
  // BeginAction, ApplyToBuffer, EndAction (also after a failure); returns size.
  virtual int32_t Apply(void* buffer, int32_t size, TPAction action);

  // Reference counting of chained objects: each counts and returns the new
  // count, 0 for an object that is not a live protection object.
  static int32_t AddRef(TProtection* obj);
  static int32_t Release(TProtection* obj);

 protected:
  int32_t FRefCount = 0;
  std::shared_ptr<TProtection> FChained;
  TPActions FActions;
};

// True when p is a live object of class T (or a descendant). Only objects of
// the TProtection family are known.
bool IsLiveProtection(const void* p);
template <typename T>
bool IsLiveInstance(const void* p) {
  return IsLiveProtection(p) &&
         dynamic_cast<const T*>(static_cast<const TProtection*>(p)) != nullptr;
}

// dest[i] = a[i] xor b[i]; dest may be a or b.
void XorBytes(const void* a, const void* b, int32_t count, void* dest);
// 0 when equal, else the difference of the first unequal pair as signed bytes.
int32_t CompareBytes(const void* a, const void* b, int32_t count);
inline uint32_t RotateLeft32(uint32_t value, int n) {
  n &= 31;
  return n == 0 ? value : (value << n) | (value >> (32 - n));
}
inline uint32_t SwapBytes32(uint32_t value) { return __builtin_bswap32(value); }
// Overwrites memory that held key material; the stores are not optimised away.
void WipeBytes(void* p, size_t n);

// Unit variables.
extern TProgressEvent ProgressHandler;
extern int32_t ProcessorLevel;
void ReportProgress(TProtection* sender, int32_t current, int32_t maximal);

// The buffer swap, which no code of this build needs. Raises EBaseException "Not implemented 8".
void SwapBufferNotImplemented(const void* source, void* dest, int32_t count);

// Start-up and shut-down of the unit: processor level and the string-format
// registry.
void InitializeProtection();
void FinalizeProtection();

}  // namespace vantorell
