#pragma once
// String values with their own lock, for settings and paths that one thread
// writes and many read (the temporary folder, selection texts, names from the
// settings). They behave like plain strings in expressions.
//
// TThreadSafeUnicodeString: every read and write runs under the value's lock,
// except in the read-only state, where reads take no lock and writes are
// refused; only SetReadOnlyValue changes a read-only value. A copy made by
// value is an independent text that shares its source's lock (the lock lives
// as long as any copy); assigning one value to another copies only the text.
//
// TThreadSafeAnsiString: the same for byte strings, without a read-only state.
// Any thread may use a value.
#include <atomic>
#include <memory>

#include "foundation/critical_section.h"
#include "foundation/types.h"

namespace vantorell {

class TThreadSafeUnicodeString {
 public:
  TThreadSafeUnicodeString();
  TThreadSafeUnicodeString(const UnicodeString& text);  // NOLINT: behaves like a string
  TThreadSafeUnicodeString(const RawByteString& text);  // NOLINT: UTF-8
  TThreadSafeUnicodeString(const char16_t* text);       // NOLINT
  TThreadSafeUnicodeString(const char* text);           // NOLINT: UTF-8
  // Shares the source's lock; copies its text and read-only state.
  TThreadSafeUnicodeString(const TThreadSafeUnicodeString& other);
  // Copies only the text (read under the source's lock, written under ours).
  TThreadSafeUnicodeString& operator=(const TThreadSafeUnicodeString& other);
  TThreadSafeUnicodeString& operator=(const UnicodeString& text);
  TThreadSafeUnicodeString& operator=(const RawByteString& text);
  TThreadSafeUnicodeString& operator=(const char16_t* text);
  TThreadSafeUnicodeString& operator=(const char* text);
  ~TThreadSafeUnicodeString();

  UnicodeString GetValue() const;
  // Raises SoftException "UnicodeString is readonly (current value: <text>)"
  // in the read-only state.
  void SetValue(const UnicodeString& text);
  // Makes the value read-only with Text. When the text changes, a read-only
  // value first leaves that state and (with Wait) waits 10 ms, so that
  // readers that began without the lock are done with the old text.
  void SetReadOnlyValue(const UnicodeString& text, bool wait = true);
  bool GetReadOnly() const noexcept { return read_only_.load(std::memory_order_acquire); }

  operator UnicodeString() const { return GetValue(); }  // NOLINT
  operator RawByteString() const;                        // NOLINT: UTF-8

  // Holders of the lock (this value and its copies).
  long LockHolders() const noexcept { return lock_.use_count(); }

 private:
  std::shared_ptr<TRkCriticalSection> lock_;
  // Replaced as a whole, so that a reader without the lock never sees
  // released text.
  std::atomic<std::shared_ptr<const UnicodeString>> value_;
  std::atomic<bool> read_only_{false};
};

UnicodeString operator+(const RawByteString& a, const TThreadSafeUnicodeString& b);
UnicodeString operator+(const UnicodeString& a, const TThreadSafeUnicodeString& b);
UnicodeString operator+(const TThreadSafeUnicodeString& a, const RawByteString& b);
bool operator==(const TThreadSafeUnicodeString& a, const TThreadSafeUnicodeString& b);
bool operator==(const TThreadSafeUnicodeString& a, const RawByteString& b);
bool operator!=(const TThreadSafeUnicodeString& a, const UnicodeString& b);
bool operator!=(const TThreadSafeUnicodeString& a, const RawByteString& b);

// 1-based position of the first SubText in the value's text, 0 when absent.
int Pos(const UnicodeString& sub_text, const TThreadSafeUnicodeString& value);

class TThreadSafeAnsiString {
 public:
  TThreadSafeAnsiString();
  TThreadSafeAnsiString(const RawByteString& text);  // NOLINT
  TThreadSafeAnsiString(const UnicodeString& text);  // NOLINT: stored as UTF-8
  TThreadSafeAnsiString(const char* text);           // NOLINT
  TThreadSafeAnsiString(const TThreadSafeAnsiString& other);
  TThreadSafeAnsiString& operator=(const TThreadSafeAnsiString& other);
  TThreadSafeAnsiString& operator=(const RawByteString& text);
  TThreadSafeAnsiString& operator=(const UnicodeString& text);
  TThreadSafeAnsiString& operator=(const char* text);
  ~TThreadSafeAnsiString();

  RawByteString GetValue() const;
  void SetValue(const RawByteString& text);
  operator RawByteString() const { return GetValue(); }  // NOLINT

  long LockHolders() const noexcept { return lock_.use_count(); }

 private:
  std::shared_ptr<TRkCriticalSection> lock_;
  RawByteString value_;
};

UnicodeString operator+(const RawByteString& a, const TThreadSafeAnsiString& b);
UnicodeString operator+(const TThreadSafeAnsiString& a, const RawByteString& b);
bool operator==(const TThreadSafeAnsiString& a, const RawByteString& b);

// Cuts a byte string before its first NUL; returns the (new) length.
int TruncateAtNul(RawByteString& text);

}  // namespace vantorell
