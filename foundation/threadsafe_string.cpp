/*
 * Gives settings and paths a string type that threads can share, in a Unicode and a byte form; the
 * operators, conversions and Pos all come down to GetValue and SetValue. A reader gets its own
 * copy of the text, never a reference into the value. The Unicode form keeps its text in an
 * immutable block that writers swap as a whole, which is what lets read-only reads skip the lock.
 */
#include "foundation/threadsafe_string.h"

#include <chrono>
#include <thread>

#include "foundation/exceptions.h"

namespace vantorell {

namespace {

std::shared_ptr<TRkCriticalSection> NewLock(const char* name) {
  return std::shared_ptr<TRkCriticalSection>(new TRkCriticalSection(name));
}

// A value's lock as every read and write takes it: one attempt that never
// waits, then a full Acquire.
struct ValueLock {
  TRkCriticalSection& cs;
  void Lock() {
    if (!cs.TryEnter()) cs.Acquire();
  }
  void Unlock() { cs.Release(); }
};

// The block is never altered once made. Every constructor and writer stores a result of this
// function, so value_ is never null and GetValue dereferences it without a test.
std::shared_ptr<const UnicodeString> MakeText(UnicodeString text) {
  return std::make_shared<const UnicodeString>(std::move(text));
}

}  // namespace

// ---- TThreadSafeUnicodeString ----

TThreadSafeUnicodeString::TThreadSafeUnicodeString()
    : lock_(NewLock("TThreadSafeUnicodeString")), value_(MakeText(UnicodeString())) {}

TThreadSafeUnicodeString::TThreadSafeUnicodeString(const UnicodeString& text)
    : lock_(NewLock("TThreadSafeUnicodeString")), value_(MakeText(text)) {}

TThreadSafeUnicodeString::TThreadSafeUnicodeString(const RawByteString& text)
    : TThreadSafeUnicodeString(Utf8Decode(text)) {}

TThreadSafeUnicodeString::TThreadSafeUnicodeString(const char16_t* text)
    : TThreadSafeUnicodeString(UnicodeString(text)) {}

TThreadSafeUnicodeString::TThreadSafeUnicodeString(const char* text)
    : TThreadSafeUnicodeString(Utf8Decode(text)) {}

// GetValue takes and releases the shared lock before this object stores a block of its own, so a
// later write to either text leaves the other alone.
TThreadSafeUnicodeString::TThreadSafeUnicodeString(const TThreadSafeUnicodeString& other)
    : lock_(other.lock_), value_(MakeText(other.GetValue())), read_only_(other.GetReadOnly()) {}

TThreadSafeUnicodeString& TThreadSafeUnicodeString::operator=(
    const TThreadSafeUnicodeString& other) {
  // Assigning a read-only value to itself does nothing, whereas SetValue would raise. The source's
  // lock is given back when GetValue returns, before SetValue takes ours, so two values assigned
  // to each other in two threads cannot block one another.
  if (this != &other) SetValue(other.GetValue());
  return *this;
}

TThreadSafeUnicodeString& TThreadSafeUnicodeString::operator=(const UnicodeString& text) {
  SetValue(text);
  return *this;
}

TThreadSafeUnicodeString& TThreadSafeUnicodeString::operator=(const RawByteString& text) {
  SetValue(Utf8Decode(text));
  return *this;
}

TThreadSafeUnicodeString& TThreadSafeUnicodeString::operator=(const char16_t* text) {
  SetValue(UnicodeString(text));
  return *this;
}

TThreadSafeUnicodeString& TThreadSafeUnicodeString::operator=(const char* text) {
  SetValue(Utf8Decode(text));
  return *this;
}

TThreadSafeUnicodeString::~TThreadSafeUnicodeString() = default;

UnicodeString TThreadSafeUnicodeString::GetValue() const {
  // The temporary shared pointer from load() keeps the block alive until the string has been
  // copied out, even if SetReadOnlyValue swaps in another one meanwhile.
  if (GetReadOnly()) return *value_.load();
  ValueLock lock{*lock_};
  TRkLockGuard hold(lock);
  return *value_.load();
}

void TThreadSafeUnicodeString::SetValue(const UnicodeString& text) {
  if (GetReadOnly()) {
    throw SoftException("UnicodeString is readonly (current value: " + Utf8Encode(GetValue()) +
                        ")");
  }
  auto fresh = MakeText(text);
  ValueLock lock{*lock_};
  TRkLockGuard hold(lock);
  value_.store(std::move(fresh));
}

void TThreadSafeUnicodeString::SetReadOnlyValue(const UnicodeString& text, bool wait) {
  // An unchanged text needs no swap and no wait, so a value that is already read-only never leaves
  // that state here.
  if (GetValue() == text) {
    read_only_.store(true, std::memory_order_release);
    return;
  }
  auto fresh = MakeText(text);
  ValueLock lock{*lock_};
  TRkLockGuard hold(lock);
  if (GetReadOnly()) {
    // Clearing the flag while the lock is held sends new readers to the lock, where they stay
    // until the swap is done; otherwise they would go on reading lock-free throughout the pause.
    read_only_.store(false, std::memory_order_release);
    if (wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  value_.store(std::move(fresh));
  // Set last, so that a reader that sees the flag (acquire) also sees the text stored before it
  // (release).
  read_only_.store(true, std::memory_order_release);
}

TThreadSafeUnicodeString::operator RawByteString() const { return Utf8Encode(GetValue()); }

UnicodeString operator+(const RawByteString& a, const TThreadSafeUnicodeString& b) {
  return Utf8Decode(a) + b.GetValue();
}
UnicodeString operator+(const UnicodeString& a, const TThreadSafeUnicodeString& b) {
  return a + b.GetValue();
}
UnicodeString operator+(const TThreadSafeUnicodeString& a, const RawByteString& b) {
  return a.GetValue() + Utf8Decode(b);
}
bool operator==(const TThreadSafeUnicodeString& a, const TThreadSafeUnicodeString& b) {
  return a.GetValue() == b.GetValue();
}
bool operator==(const TThreadSafeUnicodeString& a, const RawByteString& b) {
  return a.GetValue() == Utf8Decode(b);
}
bool operator!=(const TThreadSafeUnicodeString& a, const UnicodeString& b) {
  return a.GetValue() != b;
}
bool operator!=(const TThreadSafeUnicodeString& a, const RawByteString& b) { return !(a == b); }

int Pos(const UnicodeString& sub_text, const TThreadSafeUnicodeString& value) {
  const UnicodeString text = value.GetValue();
  const size_t found = text.find(sub_text);
  // find counts from 0: "lo" in "hello" is found at 3 and gives 4, so 0 is left free to mean
  // absent.
  return found == UnicodeString::npos ? 0 : static_cast<int>(found) + 1;
}

// ---- TThreadSafeAnsiString ----

TThreadSafeAnsiString::TThreadSafeAnsiString() : lock_(NewLock("TThreadSafeAnsiString")) {}

TThreadSafeAnsiString::TThreadSafeAnsiString(const RawByteString& text)
    : lock_(NewLock("TThreadSafeAnsiString")), value_(text) {}

TThreadSafeAnsiString::TThreadSafeAnsiString(const UnicodeString& text)
    : TThreadSafeAnsiString(Utf8Encode(text)) {}

TThreadSafeAnsiString::TThreadSafeAnsiString(const char* text)
    : TThreadSafeAnsiString(RawByteString(text)) {}

TThreadSafeAnsiString::TThreadSafeAnsiString(const TThreadSafeAnsiString& other)
    : lock_(other.lock_), value_(other.GetValue()) {}

TThreadSafeAnsiString& TThreadSafeAnsiString::operator=(const TThreadSafeAnsiString& other) {
  if (this != &other) SetValue(other.GetValue());
  return *this;
}

TThreadSafeAnsiString& TThreadSafeAnsiString::operator=(const RawByteString& text) {
  SetValue(text);
  return *this;
}

TThreadSafeAnsiString& TThreadSafeAnsiString::operator=(const UnicodeString& text) {
  SetValue(Utf8Encode(text));
  return *this;
}

TThreadSafeAnsiString& TThreadSafeAnsiString::operator=(const char* text) {
  SetValue(RawByteString(text));
  return *this;
}

TThreadSafeAnsiString::~TThreadSafeAnsiString() = default;

RawByteString TThreadSafeAnsiString::GetValue() const {
  ValueLock lock{*lock_};
  TRkLockGuard hold(lock);
  return value_;
}

void TThreadSafeAnsiString::SetValue(const RawByteString& text) {
  ValueLock lock{*lock_};
  TRkLockGuard hold(lock);
  // The text is overwritten in place, unlike the Unicode value's block, which is why reads of this
  // type take the lock each time.
  value_ = text;
}

UnicodeString operator+(const RawByteString& a, const TThreadSafeAnsiString& b) {
  // The bytes are joined before decoding, so a UTF-8 character split between a and b is still
  // decoded whole.
  return Utf8Decode(a + b.GetValue());
}
UnicodeString operator+(const TThreadSafeAnsiString& a, const RawByteString& b) {
  return Utf8Decode(a.GetValue() + b);
}
bool operator==(const TThreadSafeAnsiString& a, const RawByteString& b) {
  return a.GetValue() == b;
}

int TruncateAtNul(RawByteString& text) {
  const size_t nul = text.find('\0');
  // A five-byte "ab", NUL, "cd" is cut to "ab" and gives 2; a text without NUL keeps its full
  // length.
  if (nul != RawByteString::npos) text.resize(nul);
  return static_cast<int>(text.size());
}

}  // namespace vantorell
