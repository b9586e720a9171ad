#pragma once
// A registry tree of keys and typed values kept in one XML file: the
// service's settings file.
//
// The whole file is loaded when the object is made; key and value operations
// work on the document in memory; Flush writes the whole document back when
// something changed, as a final file (TFinalFile): a temporary file in the
// same folder that is flushed to disk and renamed over the settings file, so
// a crash or a full disk leaves the previous file intact. A link under the
// name is replaced, never written through; a folder where no temporary file
// can be made means no save (the error says why). A new file gets mode 0600
// (it holds the SFTP users and their passwords), a replaced one keeps its
// mode. Only a regular file is read (a named pipe is refused, not waited on).
//
// File layout: document element "XMLReg"; keys are nested "Key" elements with
// a "Name" attribute (the first level being the root keys such as
// "HKEY_LOCAL_MACHINE"); values are "Value" elements with "Name" and "Type"
// (0 unknown, 1 DWORD, 2 string, 3 binary) and one text child holding the
// data. Names match without regard to ASCII case; the first match wins.
//
// A file that cannot be parsed (also one nested deeper than 64 levels) is
// set aside under its name + ".bak", when the folder allows it, and the tree
// starts empty. A file whose declaration names ISO8859-1 is read as
// Latin-1; saving always writes UTF-8.
//
// Narrow strings (names, string data) are UTF-8 bytes and are stored as they
// are. One object is used by one thread at a time; objects on the same file
// hold separate copies, and the last flush wins.
#include <atomic>
#include <cstdint>
#include <pugixml.hpp>
#include <vector>

#include "foundation/types.h"

namespace vantorell {

// Type codes of the file's "Type" attribute.
inline constexpr int kXmlRegUnknown = 0;
inline constexpr int kXmlRegDWord = 1;
inline constexpr int kXmlRegString = 2;
inline constexpr int kXmlRegBinary = 3;

class TXmlRegistry {
 public:
  // Loads the file when the name is not empty, else starts from the empty
  // template. Errors opening an existing file propagate (EFOpenError).
  explicit TXmlRegistry(const RawByteString& file_name);
  ~TXmlRegistry();
  TXmlRegistry(const TXmlRegistry&) = delete;
  TXmlRegistry& operator=(const TXmlRegistry&) = delete;

  // With AutoFlush on (the default) every changing operation and every
  // SetKey ends with a Flush.
  bool AutoFlush = true;

  const RawByteString& GetFileName() const { return file_name_; }
  // Takes a new file name when it differs, and flushes.
  void SetFileName(const RawByteString& file_name);
  bool GetDirty() const { return dirty_; }
  // The root key name followed by "/" ("HKEY_CURRENT_USER/" after a load).
  const RawByteString& GetRootKey() const { return root_key_; }
  // The open key's path below the root, each component followed by "/".
  const RawByteString& GetCurrentKey() const { return current_key_; }
  bool HasOpenKey() const { return static_cast<bool>(current_element_); }

  // Selects the root key; no key is open afterwards.
  void SetRootKey(const RawByteString& name);
  // Opens the key at the path (relative to the open key, else below the
  // root key), creating missing keys when allowed. On failure the open key
  // stays as it was; keys created on the way remain.
  bool SetKey(const RawByteString& path, bool allow_create);
  bool KeyExists(const RawByteString& path);
  // Walks the path creating every missing key, without opening it.
  bool CreateKey(const RawByteString& path);
  // Removes the key element and everything below it.
  bool DeleteKey(const RawByteString& path);

  bool ValueExists(const RawByteString& name);
  // Type code and data size of a value; false when it is missing, no key is
  // open or it has no text. A type outside 0..3 reports type 0 and size 0.
  bool GetValueInfo(const RawByteString& name, int& type, int& size);
  // Fills the buffer (never beyond `size` bytes given in) and sets the type
  // and the data size. False when the value is missing, no key is open, its
  // first child is not text, or its type is outside 0..3.
  bool GetValueData(const RawByteString& name, int& type, void* buffer, int& size);
  // The same, delivering the whole data.
  bool GetValueBytes(const RawByteString& name, int& type, RawByteString& data);
  // Finds or creates the value element and stores the data under the type;
  // an element that holds anything but one text (nothing, other nodes, text
  // split by a comment) gets the data as its only child. False when no key
  // is open.
  bool SetValueData(const RawByteString& name, int type, const void* buffer, int size);
  // Removes every value element of the name (duplicates included).
  bool DeleteValue(const RawByteString& name);
  bool RenameValue(const RawByteString& old_name, const RawByteString& new_name);
  // Data size of a value, -1 when it is missing; type code, 0 when missing.
  int GetValueSize(const RawByteString& name);
  int GetValueType(const RawByteString& name);

  // Names of the sub-keys and values of the open key, in document order.
  std::vector<RawByteString> GetSubKeyNames() const;
  std::vector<RawByteString> GetValueNames() const;
  // Size of the longest data among the open key's values.
  int GetMaxValueDataSize();

  // Writes the document when it changed. Failures propagate (EFCreateError,
  // EWriteError); the previous file stays and Dirty stays set.
  void Flush();
  // Forgets the unsaved changes: the next Flush writes nothing.
  void DiscardChanges() { dirty_ = false; }
  // Reloads the file (see the class comment for unparseable files).
  void Load();

  // Path form: "\" becomes "/", a non-empty path is framed by "/".
  static RawByteString NormalizeKey(const RawByteString& key);
  // Upper-case hexadecimal pairs; HexToBuf returns the count of bad pairs
  // (each read as 0) and ignores a trailing odd character.
  static RawByteString BufToHex(const void* buffer, int size);
  static int HexToBuf(const RawByteString& text, RawByteString& bytes);
  // The 32 bits of a DWORD text: a decimal within the signed 64-bit range,
  // else 0.
  static uint32_t DWordFromText(const char* text);

  // Test seam: called after the temporary file is written and flushed and
  // before it is renamed over the settings file.
  using BeforeRenameFunc = void (*)(const RawByteString& temp_name);
  static inline std::atomic<BeforeRenameFunc> BeforeRenameHook{nullptr};

 private:
  pugi::xml_node FindKey(const RawByteString& path, bool allow_create, RawByteString* key_text);
  pugi::xml_node FindSubKey(pugi::xml_node parent, const RawByteString& name) const;
  pugi::xml_node CreateSubKey(pugi::xml_node parent, const RawByteString& name);
  pugi::xml_node FindValueKey(const RawByteString& name) const;
  pugi::xml_node CreateValueKey(const RawByteString& name);
  void MaybeFlush();
  void LoadFromBuffer(const RawByteString& content);
  void CreateEmptyDoc();
  void ResetState();

  RawByteString file_name_;
  bool dirty_ = false;
  RawByteString root_key_;
  pugi::xml_document document_;
  pugi::xml_node current_element_;
  RawByteString current_key_;
};

// True when the two names are equal with only a-z/A-Z folded.
bool SameNameAsciiCI(const char* a, const RawByteString& b);

}  // namespace vantorell
