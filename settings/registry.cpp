/*
 * Offers a registry-style interface whose keys and values live in a settings file handled by
 * TXmlRegistry. Each TRegistry takes the current file name when it is constructed, so a later
 * change of name affects only objects made afterwards. Typed reads and writes are reduced to
 * GetData and PutData, which translate the type codes and turn failures into ERegistryException.
 * Automatic flushing is off: CloseKey and the destructor write the changes out, and DiscardChanges
 * passes the request to drop them on. The two free functions at the end wrap a short-lived
 * TRegistry and turn exceptions into plain results.
 */
#include "settings/registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "foundation/console.h"
#include "foundation/critical_section.h"
#include "settings/xml_registry.h"
#include "system/file_api.h"

namespace vantorell {

namespace {

std::mutex g_file_name_lock;
RawByteString g_file_name;

// Both string types share one stored type, so an rdExpandString value reads back as rdString
// through RegTypeOf.
int XmlTypeOf(TRegDataType type) {
  switch (type) {
    case rdString:
    case rdExpandString:
      return kXmlRegString;
    case rdBinary:
      return kXmlRegBinary;
    case rdInteger:
      return kXmlRegDWord;
    default:
      return kXmlRegUnknown;
  }
}

TRegDataType RegTypeOf(int xml_type) {
  switch (xml_type) {
    case kXmlRegDWord:
      return rdInteger;
    case kXmlRegString:
      return rdString;
    case kXmlRegBinary:
      return rdBinary;
    default:
      return rdUnknown;
  }
}

RawByteString Quoted(const char* text, const RawByteString& name) {
  return RawByteString(text) + "\"" + name + "\"";
}

[[noreturn]] void RaiseGetDataFailed(const RawByteString& name) {
  throw ERegistryException(Quoted("Failed to get data for value ", name));
}
[[noreturn]] void RaiseSetDataFailed(const RawByteString& name) {
  throw ERegistryException(Quoted("Failed to set data for value ", name));
}
[[noreturn]] void RaiseInvalidType(const RawByteString& name) {
  throw ERegistryException(Quoted("Invalid registry data type: ", name));
}

}  // namespace

RawByteString GetXmlRegistryFileName() {
  TRkLockGuard guard(g_file_name_lock);
  return g_file_name;
}

namespace {
std::atomic<uint64_t> g_file_name_stamp{1};
}  // namespace

// The stamp is raised under the same lock as the name, on every call, even when the name is the
// same. Others can compare stamps to notice a call without copying the string.
void SetXmlRegistryFileName(const RawByteString& file_name) {
  TRkLockGuard guard(g_file_name_lock);
  g_file_name = file_name;
  g_file_name_stamp.fetch_add(1, std::memory_order_acq_rel);
}

uint64_t XmlRegistryFileNameStamp() noexcept {
  return g_file_name_stamp.load(std::memory_order_acquire);
}

// An unlisted root is named by its signed decimal value, so 0xFFFFFFFF becomes "Key-1".
RawByteString RootKeyName(uint32_t root) {
  switch (root) {
    case HKEY_CLASSES_ROOT:
      return "HKEY_CLASSES_ROOT";
    case HKEY_CURRENT_USER:
      return "HKEY_CURRENT_USER";
    case HKEY_LOCAL_MACHINE:
      return "HKEY_LOCAL_MACHINE";
    case HKEY_USERS:
      return "HKEY_USERS";
    case HKEY_PERFORMANCE_DATA:
      return "HKEY_PERFORMANCE_DATA";
    case HKEY_CURRENT_CONFIG:
      return "HKEY_CURRENT_CONFIG";
    case HKEY_DYN_DATA:
      return "HKEY_DYN_DATA";
    default:
      return "Key" + std::to_string(static_cast<int32_t>(root));
  }
}

// Opens on HKEY_CURRENT_USER; callers wanting another root call SetRootKey before opening a key.
TRegistry::TRegistry() : xml_(std::make_unique<TXmlRegistry>(GetXmlRegistryFileName())) {
  xml_->AutoFlush = false;
  SetRootKey(HKEY_CURRENT_USER);
}

TRegistry::TRegistry(uint32_t access) : TRegistry() { Access = access; }

// An exception leaving a destructor would end the program, so a failed save is only reported on
// the console. Callers that must know about a failure call CloseKey themselves first.
TRegistry::~TRegistry() {
  try {
    CloseKey();
    xml_->Flush();
  } catch (const std::exception& e) {
    WriteConsoleLine(RawByteString("Could not save the settings file: ") + e.what());
  }
}

// root_key_ is set last, so if the XML side throws, CloseKey still returns to the previous root.
void TRegistry::SetRootKey(uint32_t root) {
  xml_->SetRootKey(RootKeyName(root));
  root_key_ = root;
}

RawByteString TRegistry::GetCurrentPath() const { return xml_->GetCurrentKey(); }

// The argument is ignored and the call reports success without connecting to anything.
bool TRegistry::RegistryConnect(const RawByteString&) { return true; }

bool TRegistry::KeyExists(const RawByteString& key) { return xml_->KeyExists(key); }

bool TRegistry::OpenKey(const RawByteString& key, bool can_create) {
  return xml_->SetKey(key, can_create);
}

bool TRegistry::OpenKeyReadOnly(const RawByteString& key) { return xml_->SetKey(key, false); }

// Saves first, then goes back to the top of the current root. If the flush throws, the position is
// left as it was.
void TRegistry::CloseKey() {
  xml_->Flush();
  xml_->SetRootKey(RootKeyName(root_key_));
}

void TRegistry::DiscardChanges() { xml_->DiscardChanges(); }

bool TRegistry::HasSubKeys() {
  TRegKeyInfo info;
  return GetKeyInfo(info) && info.NumSubKeys > 0;
}

void TRegistry::CreateKey(const RawByteString& key) {
  if (!xml_->CreateKey(key)) throw ERegistryException(Quoted("Failed to create key: ", key));
}

bool TRegistry::DeleteKey(const RawByteString& key) { return xml_->DeleteKey(key); }

std::vector<RawByteString> TRegistry::GetKeyNames() { return xml_->GetSubKeyNames(); }

std::vector<RawByteString> TRegistry::GetValueNames() { return xml_->GetValueNames(); }

// Clears info before anything else, so no figures from an earlier call remain when no key is open
// and the result is false. The name lengths are counted in bytes, not characters.
bool TRegistry::GetKeyInfo(TRegKeyInfo& info) {
  info = TRegKeyInfo();
  if (!xml_->HasOpenKey()) return false;
  const auto keys = xml_->GetSubKeyNames();
  const auto values = xml_->GetValueNames();
  info.NumSubKeys = static_cast<int32_t>(keys.size());
  info.NumValues = static_cast<int32_t>(values.size());
  for (const auto& k : keys) {
    info.MaxSubKeyLen = std::max(info.MaxSubKeyLen, static_cast<int32_t>(k.size()));
  }
  for (const auto& v : values) {
    info.MaxValueLen = std::max(info.MaxValueLen, static_cast<int32_t>(v.size()));
  }
  info.MaxDataLen = xml_->GetMaxValueDataSize();
  struct stat st {};
  const RawByteString file = xml_->GetFileName();
  if (!file.empty() && PathStatus(file, st)) {
    // 25569 is the TDateTime of 1 January 1970 and 86400 the seconds in a day, so an mtime of
    // 43200 gives 25569.5, in UTC. The time belongs to the whole settings file, not to the open
    // key.
    info.FileTime = 25569.0 + static_cast<double>(st.st_mtime) / 86400.0;
  }
  return true;
}

bool TRegistry::ValueExists(const RawByteString& name) { return xml_->ValueExists(name); }

bool TRegistry::DeleteValue(const RawByteString& name) { return xml_->DeleteValue(name); }

void TRegistry::RenameValue(const RawByteString& old_name, const RawByteString& new_name) {
  xml_->RenameValue(old_name, new_name);
}

bool TRegistry::GetDataInfo(const RawByteString& name, TRegDataInfo& info) {
  int type = 0, size = 0;
  info = TRegDataInfo();
  if (!xml_->GetValueInfo(name, type, size)) return false;
  info.RegData = RegTypeOf(type);
  info.DataSize = size;
  return true;
}

// Returns -1 for a missing value, which keeps it apart from an empty one of size 0.
int32_t TRegistry::GetDataSize(const RawByteString& name) {
  TRegDataInfo info;
  return GetDataInfo(name, info) ? info.DataSize : -1;
}

TRegDataType TRegistry::GetDataType(const RawByteString& name) {
  TRegDataInfo info;
  return GetDataInfo(name, info) ? info.RegData : rdUnknown;
}

// buffer_size is the room in the buffer; the returned size is what the XML side reports back. The
// stored type is handed out unchecked, so typed readers compare it themselves.
int32_t TRegistry::GetData(const RawByteString& name, void* buffer, int32_t buffer_size,
                           TRegDataType& type) {
  int xml_type = 0;
  int size = buffer_size;
  if (!xml_->GetValueData(name, xml_type, buffer, size)) RaiseGetDataFailed(name);
  type = RegTypeOf(xml_type);
  return size;
}

void TRegistry::PutData(const RawByteString& name, const void* buffer, int32_t buffer_size,
                        TRegDataType type) {
  if (!xml_->SetValueData(name, XmlTypeOf(type), buffer, buffer_size)) RaiseSetDataFailed(name);
}

RawByteString TRegistry::ReadString(const RawByteString& name) {
  TRegDataInfo info;
  GetDataInfo(name, info);
  // Checked before the type, so a value without data reads as an empty string whatever its type;
  // only a value with data can raise the type error.
  if (info.DataSize <= 0) return "";
  if (info.RegData != rdString && info.RegData != rdExpandString) RaiseInvalidType(name);
  RawByteString result(static_cast<size_t>(info.DataSize), '\0');
  TRegDataType type = rdUnknown;
  const int32_t n = GetData(name, result.data(), info.DataSize, type);
  // The string was sized from the earlier query, so it is cut when fewer bytes arrive; otherwise
  // it would end in zero bytes.
  if (n >= 0 && n < info.DataSize) result.resize(static_cast<size_t>(n));
  return result;
}

void TRegistry::WriteString(const RawByteString& name, const RawByteString& value) {
  // An empty string is not stored: the value is deleted instead, and whether there was one to
  // delete is not checked.
  if (value.empty()) {
    DeleteValue(name);
    return;
  }
  PutData(name, value.data(), static_cast<int32_t>(value.size()), rdString);
}

// Stored as a plain string, so the expandable type is not kept.
void TRegistry::WriteExpandString(const RawByteString& name, const RawByteString& value) {
  WriteString(name, value);
}

// Unlike ReadString, this raises for a value whose data cannot be fetched.
int32_t TRegistry::ReadInteger(const RawByteString& name) {
  unsigned char buffer[4] = {0, 0, 0, 0};
  TRegDataType type = rdUnknown;
  GetData(name, buffer, 4, type);
  if (type != rdInteger) RaiseInvalidType(name);
  // The lowest byte comes first: 01 02 00 00 gives 1 + 2 * 256 = 513. The top byte is made
  // unsigned before the shift because a value from 0x80 up would not fit a signed int.
  const uint32_t v =
      buffer[0] | (buffer[1] << 8) | (buffer[2] << 16) | (static_cast<uint32_t>(buffer[3]) << 24);
  return static_cast<int32_t>(v);
}

void TRegistry::WriteInteger(const RawByteString& name, int32_t value) {
  // Converted to unsigned so the shifts work on the bit pattern: -2 is stored as FE FF FF FF, and
  // ReadInteger turns it back into -2.
  const uint32_t v = static_cast<uint32_t>(value);
  const unsigned char buffer[4] = {
      static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
      static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  PutData(name, buffer, 4, rdInteger);
}

bool TRegistry::ReadBool(const RawByteString& name) { return ReadInteger(name) != 0; }

void TRegistry::WriteBool(const RawByteString& name, bool value) {
  WriteInteger(name, value ? 1 : 0);
}

// The type is checked before any data is fetched, so the caller's buffer stays untouched when the
// value is not binary. Returns the size that GetData reports.
int32_t TRegistry::ReadBinaryData(const RawByteString& name, void* buffer, int32_t buffer_size) {
  TRegDataInfo info;
  if (!GetDataInfo(name, info)) RaiseGetDataFailed(name);
  if (info.RegData != rdBinary) RaiseInvalidType(name);
  TRegDataType type = rdUnknown;
  return GetData(name, buffer, buffer_size, type);
}

void TRegistry::WriteBinaryData(const RawByteString& name, const void* buffer,
                                int32_t buffer_size) {
  PutData(name, buffer, buffer_size, rdBinary);
}

// Shared by the eight-byte types. The data passes through a local buffer, so out is written only
// once exactly 8 bytes have arrived; out must have room for them.
void TRegistry::Read8(const RawByteString& name, void* out) {
  unsigned char buffer[8] = {};
  const int32_t n = ReadBinaryData(name, buffer, 8);
  if (n != 8) RaiseGetDataFailed(name);
  std::memcpy(out, buffer, 8);
}

// Copies the bytes as they lie in memory, so unlike WriteInteger the stored order is that of the
// machine.
void TRegistry::Write8(const RawByteString& name, const void* data) {
  WriteBinaryData(name, data, 8);
}

double TRegistry::ReadFloat(const RawByteString& name) {
  double v = 0;
  Read8(name, &v);
  return v;
}

void TRegistry::WriteFloat(const RawByteString& name, double value) { Write8(name, &value); }

// The 64-bit number is passed through unscaled, so any fixed-point meaning is up to the caller.
int64_t TRegistry::ReadCurrency(const RawByteString& name) {
  int64_t v = 0;
  Read8(name, &v);
  return v;
}

void TRegistry::WriteCurrency(const RawByteString& name, int64_t value) { Write8(name, &value); }

TDateTime TRegistry::ReadDateTime(const RawByteString& name) { return ReadFloat(name); }

void TRegistry::WriteDateTime(const RawByteString& name, TDateTime value) {
  WriteFloat(name, value);
}

// Cuts off the time of day when reading: 45000.75 gives 45000. WriteDate stores the value whole,
// so the fraction is still in the file.
TDateTime TRegistry::ReadDate(const RawByteString& name) { return std::trunc(ReadFloat(name)); }

void TRegistry::WriteDate(const RawByteString& name, TDateTime value) { WriteFloat(name, value); }

TDateTime TRegistry::ReadTime(const RawByteString& name) {
  const double v = ReadFloat(name);
  // Keeps the fraction, the counterpart of ReadDate: 45000.75 gives 0.75, which is 18:00. For a
  // negative value the fraction is negative too.
  return v - std::trunc(v);
}

void TRegistry::WriteTime(const RawByteString& name, TDateTime value) { WriteFloat(name, value); }

// This and the four operations below do nothing and report failure, whatever their arguments.
bool TRegistry::LoadKey(const RawByteString&, const RawByteString&) { return false; }
bool TRegistry::SaveKey(const RawByteString&, const RawByteString&) { return false; }
bool TRegistry::ReplaceKey(const RawByteString&, const RawByteString&, const RawByteString&) {
  return false;
}
bool TRegistry::RestoreKey(const RawByteString&, const RawByteString&) { return false; }
bool TRegistry::UnLoadKey(const RawByteString&) { return false; }

// Returns an empty string for a missing key, an empty value and any error alike, so callers cannot
// tell these apart. The key is opened without being created.
RawByteString ReadXmlRegistryString(uint32_t root, const RawByteString& key,
                                    const RawByteString& name, uint32_t access_flags) {
  try {
    TRegistry reg;
    reg.SetRootKey(root);
    reg.Access |= access_flags;
    RawByteString result;
    if (reg.OpenKeyReadOnly(key)) {
      result = reg.ReadString(name);
      reg.CloseKey();
    }
    return result;
  } catch (...) {
    return "";
  }
}

// Creates the key when needed. An empty value goes through WriteString and so deletes the entry,
// yet the result can still be true.
bool WriteXmlRegistryString(uint32_t root, const RawByteString& key, const RawByteString& name,
                            const RawByteString& value) {
  try {
    TRegistry reg;
    reg.SetRootKey(root);
    if (!reg.OpenKey(key, true)) return false;
    reg.WriteString(name, value);
    // Closing here, inside the try, makes a failed save return false; left to the destructor, it
    // would only be printed.
    reg.CloseKey();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace vantorell
