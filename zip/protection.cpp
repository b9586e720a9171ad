/*
 * Runs chains of coding objects over buffers, streams, files and strings. File and string calls
 * end up in ApplyToStream, which brackets the work with BeginAction and EndAction and passes the
 * data block by block to ApplyToBuffer; the base versions of these three only forward to the next
 * object in the chain. A locked set of live objects, shared by the process, lets chain and count
 * code test a pointer before following it. The file also holds the byte helpers and the start-up
 * and shutdown of the string formats.
 */
#include "zip/protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "foundation/critical_section.h"
#include "foundation/final_file.h"
#include "system/file_api.h"
#include "zip/string_formats.h"

namespace vantorell {

TProgressEvent ProgressHandler;
int32_t ProcessorLevel = 0;

namespace {

// The live objects of the family, so that a reference can be tested before it
// is used (chains, reference counts).
std::mutex& LiveLock() {
  // Built on first use, so an object constructed during static initialisation of another source
  // file finds the lock ready; the set below works the same way.
  static std::mutex lock;
  return lock;
}
std::unordered_set<const void*>& LiveSet() {
  static std::unordered_set<const void*> set;
  return set;
}

// A file opened for coding, closed when it goes out of scope.
class TCodingFile {
 public:
  TCodingFile(const UnicodeString& name, int flags) {
    const RawByteString path = FileNameEncode(name);
    fd_ = OpenPath(path, flags, 0666);
    if (fd_ < 0) {
      const RawByteString text =
          ((flags & O_CREAT) ? "Cannot create file \"" : "Cannot open file \"") + path + "\". " +
          std::strerror(errno);
      if (flags & O_CREAT) throw EFCreateError(text);
      throw EFOpenError(text);
    }
    stream_ = std::make_unique<THandleStream>(fd_);
  }
  ~TCodingFile() { ::close(fd_); }
  TCodingFile(const TCodingFile&) = delete;
  TCodingFile& operator=(const TCodingFile&) = delete;
  THandleStream& Stream() { return *stream_; }

 private:
  int fd_ = -1;
  std::unique_ptr<THandleStream> stream_;
};

// Only a to z are folded; other letters must match exactly.
bool SameFileNameIgnoringCase(const UnicodeString& a, const UnicodeString& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Characters up to U+0020 count as blank, control characters included; an empty name is blank too.
bool BlankAfterTrim(const UnicodeString& s) {
  for (char16_t c : s) {
    if (c > u' ') return false;
  }
  return true;
}

}  // namespace

// Compares the address only and never dereferences it, so p may point to an object already
// destroyed. Takes the lock itself: a caller must not hold it.
bool IsLiveProtection(const void* p) {
  if (p == nullptr) return false;
  TRkLockGuard guard(LiveLock());
  return LiveSet().count(p) != 0;
}

void XorBytes(const void* a, const void* b, int32_t count, void* dest) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  auto* d = static_cast<uint8_t*>(dest);
  for (int32_t i = 0; i < count; ++i) d[i] = static_cast<uint8_t>(x[i] ^ y[i]);
}

// Bytes compare as signed, unlike memcmp: 0x80 against 0x7F gives -128 - 127 = -255, so 0x80 sorts
// first.
int32_t CompareBytes(const void* a, const void* b, int32_t count) {
  const auto* x = static_cast<const int8_t*>(a);
  const auto* y = static_cast<const int8_t*>(b);
  for (int32_t i = 0; i < count; ++i) {
    if (x[i] != y[i]) return int32_t(x[i]) - int32_t(y[i]);
  }
  return 0;
}

void WipeBytes(void* p, size_t n) {
  // Volatile keeps the compiler from dropping the writes when the memory is not read again, as
  // just before it is freed.
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}

void ReportProgress(TProtection* sender, int32_t current, int32_t maximal) {
  if (ProgressHandler) ProgressHandler(sender, current, maximal);
}

TProtection::TProtection() {
  TRkLockGuard guard(LiveLock());
  LiveSet().insert(this);
}

TProtection::~TProtection() {
  // Unchaining must come before the guard: Release takes the same non-recursive lock through
  // IsLiveProtection and would deadlock under it.
  SetChained(nullptr);
  TRkLockGuard guard(LiveLock());
  LiveSet().erase(this);
}

void TProtection::SetChained(std::shared_ptr<TProtection> value) {
  if (value.get() == FChained.get()) return;
  // Walks the new chain before anything changes, so a refusal leaves the old chain in place. With
  // A chained to B, chaining A to B's end visits A, then B, which is this object, and raises. This
  // also keeps the forwarding calls from recursing without end.
  for (const TProtection* p = value.get(); IsLiveProtection(p); p = p->FChained.get()) {
    if (p == this) throw EProtection("Circular Protection detected, Protection Object is invalid.");
  }
  // The count is lowered before the pointer is replaced, because the assignment may destroy the
  // old object.
  Release(FChained.get());
  FChained = std::move(value);
  AddRef(FChained.get());
}

// This count is kept beside the shared pointer's own and does not govern lifetime. Returns the new
// count, or 0 for a null or dead object.
int32_t TProtection::AddRef(TProtection* obj) {
  if (!IsLiveProtection(obj)) return 0;
  return ++obj->FRefCount;
}

int32_t TProtection::Release(TProtection* obj) {
  // The object itself goes when its last holder drops its shared pointer.
  if (!IsLiveProtection(obj)) return 0;
  return --obj->FRefCount;
}

void TProtection::BeginAction(TPAction action) {
  if (TProtection* next = GetChained()) next->BeginAction(action);
}

void TProtection::EndAction(TPAction action) {
  if (TProtection* next = GetChained()) next->EndAction(action);
}

void TProtection::ApplyToBuffer(void* buffer, int32_t size, TPAction action) {
  if (TProtection* next = GetChained()) next->ApplyToBuffer(buffer, size, action);
}

// EndAction follows on success and on failure alike, but not when BeginAction itself raises, as
// that call stands outside the try. Returns the size it was given.
int32_t TProtection::Apply(void* buffer, int32_t size, TPAction action) {
  BeginAction(action);
  try {
    ApplyToBuffer(buffer, size, action);
  } catch (...) {
    EndAction(action);
    throw;
  }
  EndAction(action);
  return size;
}

// A null dest codes source in place. A negative data_size takes the size from the stream and
// rewinds it; otherwise coding starts at the current position.
void TProtection::ApplyToStream(TStream* source, TStream* dest, int32_t data_size,
                                TPAction action) {
  if (source == nullptr) return;
  if (dest == nullptr) dest = source;
  if (data_size < 0) {
    data_size = static_cast<int32_t>(std::min<int64_t>(source->GetSize(), INT32_MAX));
    source->SetPosition(0);
  }
  const int32_t total = data_size;
  BeginAction(action);
  ReportProgress(this, 0, data_size);
  std::vector<uint8_t> buffer(4096, 0);
  // Runs on both ways out: reports 0 of 0 to mark the end and wipes the block, which may hold
  // plain data.
  const auto finish = [&] {
    ReportProgress(this, 0, 0);
    WipeBytes(buffer.data(), buffer.size());
  };
  try {
    int64_t dest_pos = dest->GetPosition();
    int64_t source_pos = source->GetPosition();
    while (data_size > 0) {
      const int32_t want = std::min<int32_t>(data_size, static_cast<int32_t>(buffer.size()));
      // Source and dest may be one stream with a single position, so each side's place is
      // remembered and restored. Coding 5000 bytes in place reads 0 to 4095, writes them back
      // there, then does the same for 4096 to 4999. PaCalc writes nothing, so it can read straight
      // on.
      if (action != TPAction::paCalc) source->SetPosition(source_pos);
      const int32_t got = static_cast<int32_t>(source->Read(buffer.data(), want));
      if (action != TPAction::paCalc) source_pos = source->GetPosition();
      // A source that ends early stops the loop without an error.
      if (got < 1) break;
      ApplyToBuffer(buffer.data(), got, action);
      if (action != TPAction::paCalc) {
        dest->SetPosition(dest_pos);
        dest->WriteBuffer(buffer.data(), got);
        dest_pos = dest->GetPosition();
      }
      data_size -= got;
      ReportProgress(this, total - data_size, total);
    }
  } catch (...) {
    finish();
    EndAction(action);
    throw;
  }
  finish();
  EndAction(action);
}

void TProtection::ApplyToFile(const UnicodeString& source, const UnicodeString& dest,
                              TPAction action) {
  // A blank dest means that the coded data replaces the source.
  const bool separate = !SameFileNameIgnoringCase(source, dest) &&
                        (!BlankAfterTrim(dest) || action == TPAction::paCalc);
  TCodingFile in(source, O_RDONLY);
  const int64_t size = in.Stream().GetSize();
  const auto size32 = static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX));
  if (action == TPAction::paCalc) {
    ApplyToStream(&in.Stream(), &in.Stream(), size32, action);
    return;
  }
  // The coded file is a final file, also when it replaces the source: the
  // old content stays whole until the new one is complete, and a link
  // under the name is replaced, never written through.
  TFinalFile out(FileNameEncode(separate ? dest : source), 0666 & ~ProcessUmask());
  // Only a replaced source has a mode worth keeping; a separate dest gets the default one under
  // the umask.
  if (!separate) out.KeepExistingMode();
  THandleStream stream(out.Handle());
  ApplyToStream(&in.Stream(), &stream, size32, action);
  out.Commit();
}

RawByteString TProtection::ApplyToString(const RawByteString& source, TPAction action,
                                         int32_t format) {
  if (source.empty()) return RawByteString();
  // Text formatting sits outside the coding: decoding first turns the text into bytes, while the
  // other actions turn the resulting bytes into text at the end.
  const RawByteString input =
      action == TPAction::paDecode
          ? FormatToBinary(source.data(), static_cast<int32_t>(source.size()), format)
          : source;
  TMemoryStream stream;
  stream.WriteBuffer(input.data(), static_cast<int64_t>(input.size()));
  // The write left the position at the end; without the rewind ApplyToStream, given an explicit
  // size, would read nothing.
  stream.SetPosition(0);
  ApplyToStream(&stream, &stream, static_cast<int32_t>(stream.GetSize()), action);
  const RawByteString coded = stream.DataString();
  if (action == TPAction::paDecode) return coded;
  return BinaryToFormat(coded.data(), static_cast<int32_t>(coded.size()), format);
}

void SwapBufferNotImplemented(const void*, void*, int32_t) {
  throw EBaseException("Not implemented 8");
}

void InitializeProtection() {
  // Above level 3 the processor swaps words itself.
  ProcessorLevel = 4;
  const TStringFormatClass formats[] = {
      FormatClass<TStringFormat>(),      FormatClass<TStringFormat_HEX>(),
      FormatClass<TStringFormat_HEXL>(), FormatClass<TStringFormat_MIME64>(),
      FormatClass<TStringFormat_UU>(),   FormatClass<TStringFormat_XX>()};
  RegisterStringFormats(formats, 5);
}

void FinalizeProtection() { FreeStringFormats(); }

}  // namespace vantorell
