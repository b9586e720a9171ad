#pragma once
// The registry of string formats: classes that turn bytes into printable text
// and back, each known by a number. Only the plain copy format (1) converts;
// the hexadecimal, Base64, UU and XX formats are registered under their
// numbers and names but stop with a "Not implemented" error on any input that
// is not empty.
//
// A format class is a stateless object of which one instance exists; the
// registry holds pointers to them. The registry is written during start-up and
// shut-down only and read without a lock.
#include <cstdint>

#include "foundation/exceptions.h"
#include "foundation/types.h"

namespace vantorell {

VANTORELL_EXCEPTION(EStringFormat, EBaseException);

class TStringFormat {
 public:
  virtual ~TStringFormat() = default;
  virtual const char* ClassName() const { return "TStringFormat"; }
  // Format text to bytes.
  virtual RawByteString FromText(const void* value, int32_t len) const;
  // Bytes to format text.
  virtual RawByteString ToText(const void* value, int32_t len) const;
  virtual RawByteString FormatName() const;
  virtual int32_t FormatNumber() const { return 1; }
  virtual bool CanConvert(const void* value, int32_t len, bool from_text_direction) const;
};
using TStringFormatClass = const TStringFormat*;

class TStringFormat_HEX : public TStringFormat {
 public:
  const char* ClassName() const override { return "TStringFormat_HEX"; }
  RawByteString FromText(const void* value, int32_t len) const override;
  RawByteString ToText(const void* value, int32_t len) const override;
  RawByteString FormatName() const override { return "Hexadecimal"; }
  int32_t FormatNumber() const override { return 16; }
  bool CanConvert(const void* value, int32_t len, bool from_text_direction) const override;
  virtual RawByteString Alphabet() const;
};

class TStringFormat_HEXL : public TStringFormat_HEX {
 public:
  const char* ClassName() const override { return "TStringFormat_HEXL"; }
  RawByteString FormatName() const override { return "Hexadecimal lowercase"; }
  int32_t FormatNumber() const override { return 1016; }
  RawByteString Alphabet() const override;
};

class TStringFormat_MIME64 : public TStringFormat_HEX {
 public:
  const char* ClassName() const override { return "TStringFormat_MIME64"; }
  RawByteString FormatName() const override { return "MIME Base 64"; }
  int32_t FormatNumber() const override { return 4196; }
  RawByteString Alphabet() const override;
};

class TStringFormat_UU : public TStringFormat {
 public:
  const char* ClassName() const override { return "TStringFormat_UU"; }
  RawByteString FromText(const void* value, int32_t len) const override;
  RawByteString ToText(const void* value, int32_t len) const override;
  RawByteString FormatName() const override { return "UU Coding"; }
  int32_t FormatNumber() const override { return 21845; }
  bool CanConvert(const void* value, int32_t len, bool from_text_direction) const override;
  virtual RawByteString Alphabet() const;
};

class TStringFormat_XX : public TStringFormat_UU {
 public:
  const char* ClassName() const override { return "TStringFormat_XX"; }
  RawByteString FormatName() const override { return "XX Coding"; }
  int32_t FormatNumber() const override { return 22616; }
  RawByteString Alphabet() const override;
};

// The one instance of each format class.
template <typename T>
TStringFormatClass FormatClass() {
  static const T instance;
  return &instance;
}

// The format asked for with number -1.
extern int32_t DefaultStringFormat;

// Registers classes[0..high_index]: a class whose number is registered already
// replaces that entry in its place, others are appended; null entries and
// number -1 are passed over.
void RegisterStringFormats(const TStringFormatClass* classes, int32_t high_index);
// The first registered class with that number (-1: DefaultStringFormat), or
// null when there is none or no registry.
TStringFormatClass FindStringFormat(int32_t number);
// Frees the registry; a conversion after this finds no format.
void FreeStringFormats();

// Bytes to format text and back. Empty for a null value, format 0 or no bytes
// (a negative len means up to the first zero byte); EStringFormat when the
// number is not registered or the class refuses the input.
RawByteString BinaryToFormat(const void* value, int32_t len, int32_t format);
RawByteString FormatToBinary(const void* value, int32_t len, int32_t format);

}  // namespace vantorell
