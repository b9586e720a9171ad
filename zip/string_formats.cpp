/*
 * Converts between bytes and format text through a shared table of format objects. BinaryToFormat
 * and FormatToBinary both pass through Convert, which settles the length, finds the format, asks
 * its CanConvert and only then calls ToText or FromText. The formats must have been registered
 * first: before that, or after FreeStringFormats, a conversion with input and a non-zero format
 * number throws EStringFormat.
 */
#include "zip/string_formats.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/exceptions.h"

namespace vantorell {

// The value is the number of TStringFormat_MIME64, so -1 selects that class until another number
// is assigned, provided it is registered.
int32_t DefaultStringFormat = 4196;

namespace {

// Null until the first registration and again after FreeStringFormats. It does not own the format
// objects, so resetting it frees only the list.
std::unique_ptr<std::vector<TStringFormatClass>> registry;

// The input counts as empty for the formats that do not convert: no pointer,
// no bytes, or an empty zero-terminated text when len is negative.
bool EmptyInput(const void* value, int32_t len) {
  if (value == nullptr || len == 0) return true;
  return len < 0 && *static_cast<const char*>(value) == '\0';
}

// A negative len gives an empty result here, not the length of the text. Convert has replaced it
// with the real length by then; a direct caller of FromText or ToText must do so itself.
RawByteString CopyBytes(const void* value, int32_t len) {
  if (value == nullptr || len <= 0) return RawByteString();
  return RawByteString(static_cast<const char*>(value), static_cast<size_t>(len));
}

// Applies the common steps of both conversions.
RawByteString Convert(const void* value, int32_t len, int32_t format, bool from_text) {
  // Format 0 is settled before the lookup, so it gives an empty result where an unregistered
  // number throws.
  if (value == nullptr || format == 0) return RawByteString();
  // The input must be zero-terminated when len is negative, and bytes behind the first zero are
  // lost: 41 00 42 converts one byte with len -1, but three with len 3.
  if (len < 0) len = static_cast<int32_t>(std::strlen(static_cast<const char*>(value)));
  if (len <= 0) return RawByteString();
  TStringFormatClass cls = FindStringFormat(format);
  if (cls == nullptr) {
    char text[64];
    // Shows the number as the caller gave it, so a missing default format is reported as -1.
    std::snprintf(text, sizeof text, "String Format \"%d\" not exists.", format);
    throw EStringFormat(text);
  }
  if (!cls->CanConvert(value, len, from_text)) {
    throw EStringFormat((from_text ? "Input is not an valid " : "Input can not be convert to ") +
                        cls->FormatName() + " Format.");
  }
  return from_text ? cls->FromText(value, len) : cls->ToText(value, len);
}

}  // namespace

RawByteString TStringFormat::FromText(const void* value, int32_t len) const {
  return CopyBytes(value, len);
}

RawByteString TStringFormat::ToText(const void* value, int32_t len) const {
  return CopyBytes(value, len);
}

RawByteString TStringFormat::FormatName() const {
  const RawByteString name = ClassName();
  // A derived class without its own FormatName is named by what follows the first underscore of
  // its class name: TStringFormat_ABC would give ABC.
  if (name == "TStringFormat") return "copy Input to Output";
  const size_t bar = name.find('_');
  return bar == RawByteString::npos ? name : name.substr(bar + 1);
}

bool TStringFormat::CanConvert(const void*, int32_t, bool) const { return true; }

RawByteString TStringFormat_HEX::FromText(const void* value, int32_t len) const {
  if (EmptyInput(value, len)) return RawByteString();
  Alphabet();
  return RawByteString();
}
RawByteString TStringFormat_HEX::ToText(const void* value, int32_t len) const {
  return FromText(value, len);
}
bool TStringFormat_HEX::CanConvert(const void*, int32_t, bool from_text_direction) const {
  if (from_text_direction) Alphabet();
  return true;
}
RawByteString TStringFormat_HEX::Alphabet() const { throw EBaseException("Not Implemented 2"); }
RawByteString TStringFormat_HEXL::Alphabet() const { throw EBaseException("Not implemented 3"); }
RawByteString TStringFormat_MIME64::Alphabet() const { throw EBaseException("Not Implemented 4"); }

RawByteString TStringFormat_UU::FromText(const void* value, int32_t len) const {
  if (EmptyInput(value, len)) return RawByteString();
  Alphabet();
  return RawByteString();
}
RawByteString TStringFormat_UU::ToText(const void* value, int32_t len) const {
  return FromText(value, len);
}
bool TStringFormat_UU::CanConvert(const void*, int32_t, bool from_text_direction) const {
  if (from_text_direction) Alphabet();
  return true;
}
RawByteString TStringFormat_UU::Alphabet() const { throw EBaseException("Not implemented 5"); }
RawByteString TStringFormat_XX::Alphabet() const { throw EBaseException("Not implemented 6"); }

void RegisterStringFormats(const TStringFormatClass* classes, int32_t high_index) {
  if (!registry) registry = std::make_unique<std::vector<TStringFormatClass>>();
  for (int32_t i = 0; i <= high_index; ++i) {
    TStringFormatClass cls = classes[i];
    // FindStringFormat reads -1 as a request for the default, so an entry under that number could
    // not be found.
    if (cls == nullptr || cls->FormatNumber() == -1) continue;
    bool replaced = false;
    for (auto& entry : *registry) {
      if (entry->FormatNumber() == cls->FormatNumber()) {
        // Replacing in place keeps one entry for each number, so the first match in
        // FindStringFormat is also the only one.
        entry = cls;
        replaced = true;
        break;
      }
    }
    if (!replaced) registry->push_back(cls);
  }
}

TStringFormatClass FindStringFormat(int32_t number) {
  if (number == -1) number = DefaultStringFormat;
  if (!registry) return nullptr;
  for (TStringFormatClass cls : *registry) {
    if (cls->FormatNumber() == number) return cls;
  }
  return nullptr;
}

void FreeStringFormats() { registry.reset(); }

RawByteString BinaryToFormat(const void* value, int32_t len, int32_t format) {
  return Convert(value, len, format, false);
}

RawByteString FormatToBinary(const void* value, int32_t len, int32_t format) {
  return Convert(value, len, format, true);
}

}  // namespace vantorell
