#pragma once
// The Windows-style registry API through which the service reads and writes
// its configuration; the tree lives in the XML settings file kept by
// TXmlRegistry.
//
// A TRegistry is short-lived and used by one thread: create it, select a root
// key, open a key, read or write values, close the key, destroy it. The whole
// file is read when the object is created and each object works on its own
// copy; changes reach the file when the key is closed (CloseKey raises when
// the file cannot be written) and, as a last resort, when the object is
// destroyed (a failure there is reported on the console). Two objects on the
// same file: the last one to write decides the content.
//
// XmlRegistryFileName, the path that every TRegistry opens, may be read and
// set from any thread.
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/exceptions.h"
#include "foundation/types.h"
#include "system/registry_keys.h"

namespace vantorell {

class TXmlRegistry;

// Raised for values that cannot be read or written, or have the wrong type.
VANTORELL_EXCEPTION(ERegistryException, EBaseException);

// The path of the XML settings file that every TRegistry opens (empty at
// start: set by the main program or the service settings).
RawByteString GetXmlRegistryFileName();
void SetXmlRegistryFileName(const RawByteString& file_name);
// Changes whenever the path is set: a reader that keeps something made from
// the path reads the path again only when this has changed (read it first).
uint64_t XmlRegistryFileNameStamp() noexcept;

enum TRegDataType { rdUnknown = 0, rdString = 1, rdExpandString = 2, rdBinary = 3, rdInteger = 4 };

struct TRegDataInfo {
  TRegDataType RegData = rdUnknown;
  int32_t DataSize = 0;
};

struct TRegKeyInfo {
  int32_t NumSubKeys = 0;
  int32_t MaxSubKeyLen = 0;
  int32_t NumValues = 0;
  int32_t MaxValueLen = 0;
  int32_t MaxDataLen = 0;
  TDateTime FileTime = 0;
};

// The first-level key name of a root-key handle value ("HKEY_LOCAL_MACHINE",
// ..., "Key" + the value as a signed decimal for any other value).
RawByteString RootKeyName(uint32_t root);

class TRegistry {
 public:
  // Opens XmlRegistryFileName (loading or setting aside the file); root key
  // HKEY_CURRENT_USER. File errors propagate.
  TRegistry();
  // As above, then stores the access mask.
  explicit TRegistry(uint32_t access);
  ~TRegistry();
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  // Stored and otherwise unused: writing is always deferred to CloseKey.
  uint32_t Access = KEY_ALL_ACCESS;
  bool LazyWrite = true;

  uint32_t GetRootKey() const { return root_key_; }
  // Selects the root key; no key is open afterwards.
  void SetRootKey(uint32_t root);
  // The open key's path below the root, "/"-separated; empty when none.
  RawByteString GetCurrentPath() const;
  // Always true: there are no remote registries.
  bool RegistryConnect(const RawByteString& computer_name);

  bool KeyExists(const RawByteString& key);
  bool OpenKey(const RawByteString& key, bool can_create);
  bool OpenKeyReadOnly(const RawByteString& key);
  // Writes the file when anything changed, then leaves no key open.
  void CloseKey();
  // Forgets the changes not yet written (after a save that failed), so that
  // the destruction does not try again.
  void DiscardChanges();
  bool HasSubKeys();
  void CreateKey(const RawByteString& key);
  bool DeleteKey(const RawByteString& key);
  std::vector<RawByteString> GetKeyNames();
  std::vector<RawByteString> GetValueNames();
  bool GetKeyInfo(TRegKeyInfo& info);

  bool ValueExists(const RawByteString& name);
  bool DeleteValue(const RawByteString& name);
  void RenameValue(const RawByteString& old_name, const RawByteString& new_name);
  bool GetDataInfo(const RawByteString& name, TRegDataInfo& info);
  int32_t GetDataSize(const RawByteString& name);
  TRegDataType GetDataType(const RawByteString& name);
  // Fills the buffer (never beyond buffer_size) and returns the data size.
  int32_t GetData(const RawByteString& name, void* buffer, int32_t buffer_size, TRegDataType& type);
  void PutData(const RawByteString& name, const void* buffer, int32_t buffer_size,
               TRegDataType type);

  // A missing or empty value reads as "".
  RawByteString ReadString(const RawByteString& name);
  // An empty string removes the value.
  void WriteString(const RawByteString& name, const RawByteString& value);
  void WriteExpandString(const RawByteString& name, const RawByteString& value);
  int32_t ReadInteger(const RawByteString& name);
  void WriteInteger(const RawByteString& name, int32_t value);
  bool ReadBool(const RawByteString& name);
  void WriteBool(const RawByteString& name, bool value);
  int32_t ReadBinaryData(const RawByteString& name, void* buffer, int32_t buffer_size);
  void WriteBinaryData(const RawByteString& name, const void* buffer, int32_t buffer_size);
  // Eight-byte values stored as binary data.
  double ReadFloat(const RawByteString& name);
  void WriteFloat(const RawByteString& name, double value);
  int64_t ReadCurrency(const RawByteString& name);
  void WriteCurrency(const RawByteString& name, int64_t value);
  TDateTime ReadDateTime(const RawByteString& name);
  void WriteDateTime(const RawByteString& name, TDateTime value);
  TDateTime ReadDate(const RawByteString& name);
  void WriteDate(const RawByteString& name, TDateTime value);
  TDateTime ReadTime(const RawByteString& name);
  void WriteTime(const RawByteString& name, TDateTime value);

  // Hives in other files are not supported: these report failure.
  bool LoadKey(const RawByteString& key, const RawByteString& file_name);
  bool SaveKey(const RawByteString& key, const RawByteString& file_name);
  bool ReplaceKey(const RawByteString& key, const RawByteString& file_name,
                  const RawByteString& backup_file_name);
  bool RestoreKey(const RawByteString& key, const RawByteString& file_name);
  bool UnLoadKey(const RawByteString& key);

 private:
  void Read8(const RawByteString& name, void* out);
  void Write8(const RawByteString& name, const void* data);

  std::unique_ptr<TXmlRegistry> xml_;
  uint32_t root_key_ = HKEY_CURRENT_USER;
};

// Registry-style string access through the XML settings file, for the
// system layer's registry-style value routines.
// Reads Name of Key under Root; "" when the key or value is missing or
// anything fails (errors are swallowed). access_flags widen the access mask.
RawByteString ReadXmlRegistryString(uint32_t root, const RawByteString& key,
                                    const RawByteString& name, uint32_t access_flags = 0);
// Stores Name under Key (created when missing) of Root; an empty Value
// removes the value. False when the key or the file cannot be written.
bool WriteXmlRegistryString(uint32_t root, const RawByteString& key, const RawByteString& name,
                            const RawByteString& value);

}  // namespace vantorell
