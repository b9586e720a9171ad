#pragma once
// TUtf8Strings: a string list that stores every entry as UTF-8 bytes and adds
// Unicode accessors. Sorting, Find, IndexOf and the duplicate rule work on the
// UTF-8 bytes with the list's comparison. The named and thread-safe lists
// derive from it and override the Unicode operations to add their checks and
// locking. No lock of its own: one thread at a time.
#include "foundation/string_list.h"

namespace vantorell {

class TUtf8Strings : public TStringList {
 public:
  virtual UnicodeString GetW(int32_t index);
  virtual UnicodeString GetCommaTextW();
  virtual UnicodeString GetTextW();
  virtual void PutW(int32_t index, const UnicodeString& s);
  virtual void SetCommaTextW(const UnicodeString& s);
  virtual void SetTextW(const UnicodeString& s);
  virtual void InsertItemW(int32_t index, const UnicodeString& s, TObject* object);
  virtual int32_t AddW(const UnicodeString& s);
  // Adds a text that is UTF-8 already.
  virtual int32_t AddUTF8(const RawByteString& s);
  virtual int32_t AddObjectW(const UnicodeString& s, TObject* object);
  virtual bool FindW(const UnicodeString& s, int32_t& index);
  virtual int32_t IndexOfW(const UnicodeString& s);
  virtual void InsertW(int32_t index, const UnicodeString& s);
  virtual void InsertObjectW(int32_t index, const UnicodeString& s, TObject* object);

  using TStringList::LoadFromFile;
  // Loads a UTF-8 text file by its Unicode name: a byte-order mark is
  // skipped, bytes that are no valid UTF-8 become U+FFFD, one entry per line.
  // Raises EFOpenError when the file cannot be read.
  void LoadFromFileUTF8(const UnicodeString& file_name);
};

}  // namespace vantorell
