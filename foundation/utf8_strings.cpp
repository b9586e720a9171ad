/*
 * Converts between Unicode text at the interface and the UTF-8 bytes the list holds: setters and
 * searches encode, then call the byte-string method; getters decode its result. Nothing is cached,
 * so each call converts anew.
 */
#include "foundation/utf8_strings.h"

namespace vantorell {

UnicodeString TUtf8Strings::GetW(int32_t index) { return Utf8Decode(Get(index)); }
UnicodeString TUtf8Strings::GetCommaTextW() { return Utf8Decode(GetCommaText()); }
UnicodeString TUtf8Strings::GetTextW() { return Utf8Decode(GetTextStr()); }
void TUtf8Strings::PutW(int32_t index, const UnicodeString& s) { Put(index, Utf8Encode(s)); }
void TUtf8Strings::SetCommaTextW(const UnicodeString& s) { SetCommaText(Utf8Encode(s)); }
void TUtf8Strings::SetTextW(const UnicodeString& s) { SetTextStr(Utf8Encode(s)); }

void TUtf8Strings::InsertItemW(int32_t index, const UnicodeString& s, TObject* object) {
  InsertItem(index, Utf8Encode(s), object);
}

int32_t TUtf8Strings::AddW(const UnicodeString& s) { return Add(Utf8Encode(s)); }
// No decoding round trip as in LoadFromFileUTF8: malformed bytes are handed to Add unchanged.
int32_t TUtf8Strings::AddUTF8(const RawByteString& s) { return Add(s); }

int32_t TUtf8Strings::AddObjectW(const UnicodeString& s, TObject* object) {
  return AddObject(Utf8Encode(s), object);
}

bool TUtf8Strings::FindW(const UnicodeString& s, int32_t& index) {
  return Find(Utf8Encode(s), index);
}

int32_t TUtf8Strings::IndexOfW(const UnicodeString& s) { return IndexOf(Utf8Encode(s)); }
void TUtf8Strings::InsertW(int32_t index, const UnicodeString& s) { Insert(index, Utf8Encode(s)); }

void TUtf8Strings::InsertObjectW(int32_t index, const UnicodeString& s, TObject* object) {
  InsertObject(index, Utf8Encode(s), object);
}

void TUtf8Strings::LoadFromFileUTF8(const UnicodeString& file_name) {
  // The whole file is read before the list is touched, so a failed read leaves the entries as they
  // were.
  RawByteString text = ReadWholeFile(Utf8Encode(file_name));
  // Left in, the mark would become part of the first entry: EF BB BF 61 must load as 61. A text
  // under three bytes simply compares unequal.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  SetTextStr(Utf8Encode(Utf8Decode(text)));
}

}  // namespace vantorell
