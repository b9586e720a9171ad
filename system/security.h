#pragma once
// Owner, group, mode, POSIX ACLs and extended attributes of a file: the
// security string that carries the first five as text, the binding to the
// ACL library (loaded at run time; its absence only switches ACL work off),
// and the extended-attribute list with its read and apply rules.
//
// The ACL binding is loaded once during start-up, before other threads run,
// and only read afterwards. Attribute lists and ACL handles belong to one
// thread at a time. Nothing here raises for file-system errors.
#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "foundation/types.h"

namespace vantorell {

class tMacFileStat;

// ACL types as the library takes them.
inline constexpr uint32_t kAclTypeAccess = 0x8000;
inline constexpr uint32_t kAclTypeDefault = 0x4000;

// The entry points of the POSIX ACL library, bound by name.
struct TAclLibrary {
  void* (*acl_init)(int) = nullptr;
  void* (*acl_dup)(void*) = nullptr;
  int (*acl_free)(void*) = nullptr;
  int (*acl_valid)(void*) = nullptr;
  void* (*acl_from_text)(const char*) = nullptr;
  ssize_t (*acl_size)(void*) = nullptr;
  char* (*acl_to_text)(void*, ssize_t*) = nullptr;
  void* (*acl_get_file)(const char*, uint32_t) = nullptr;
  int (*acl_set_file)(const char*, uint32_t, void*) = nullptr;
  int (*acl_cmp)(void*, void*) = nullptr;
  int (*acl_entries)(void*) = nullptr;
  void* (*acl_get_fd)(int) = nullptr;
  int (*acl_set_fd)(int, void*) = nullptr;
};

// Loads "libacl.so.1" through the system loader on the first call (only by
// that name, never from the program's folder) and returns whether ACL work is
// available; later calls return the stored answer.
bool LoadAclLibrary();
// The stored answer of LoadAclLibrary (false before it ran).
bool AclAvailable();
// The bound entry points; valid only while AclAvailable().
const TAclLibrary& AclLib();

// An owned ACL of the library, freed on destruction.
class TAclHandle {
 public:
  TAclHandle() = default;
  explicit TAclHandle(void* acl) : acl_(acl) {}
  ~TAclHandle() { reset(); }
  TAclHandle(TAclHandle&& o) noexcept : acl_(o.acl_) { o.acl_ = nullptr; }
  TAclHandle& operator=(TAclHandle&& o) noexcept;
  TAclHandle(const TAclHandle&) = delete;
  TAclHandle& operator=(const TAclHandle&) = delete;

  void* get() const { return acl_; }
  explicit operator bool() const { return acl_ != nullptr; }
  void reset(void* acl = nullptr);

 private:
  void* acl_ = nullptr;
};

// The number of entries of an ACL (by its text form when the library lacks
// acl_entries).
int AclEntryCount(const TAclHandle& acl);
// The ACL's long text form (entries separated by line breaks).
RawByteString AclToText(const TAclHandle& acl);
// The ACL of a text; none when the library rejects it or it has no entries.
TAclHandle AclFromText(const RawByteString& text);

// Extended attributes of one file: names with their name-space prefix and
// binary values; Names and Values always have Count elements.
struct tExtendedAttrs {
  int32_t Count = 0;
  RawByteString Path;  // the path the list was read from (empty when built in memory)
  std::vector<RawByteString> Names;
  std::vector<RawByteString> Values;
  void Clear();
};

bool IsSystemXAttr(const RawByteString& name);
// "security." and "trusted." names, which metadata from outside may not set.
bool IsPrivilegedXAttr(const RawByteString& name);
void AddXAttr(tExtendedAttrs& xattrs, const RawByteString& name, const RawByteString& value);
// Fills the list with the attributes of Path (no "system." ones); values that
// cannot be read are dropped. True.
bool ReadXAttrs(tExtendedAttrs& xattrs, const RawByteString& path);
// Makes the attributes of Path equal to the list, never following a link:
// removes the file's own attributes that the list lacks (except "system."
// ones and "ug.archive_bit"), then writes the list's (except "system."
// ones). With a descriptor (fd >= 0) the open file is changed instead of the
// path. With skip_privileged, "security." and "trusted." attributes are
// neither removed nor written. False when an attribute could not be written.
bool ApplyXAttrs(const tExtendedAttrs& xattrs, const RawByteString& path, int fd = -1,
                 bool skip_privileged = false);

// Fills the status record's owner and group ids, mode and ACLs from a
// security string:
//   o="user",g="group",m=000081A4,a="<acl text>",d="<acl text>"
// each field optional, in this order. Unknown users and groups give id -1
// (the owner change then leaves that id alone). Never fails: text that is
// not understood is ignored.
void ParseSecurityString(tMacFileStat& stat, const RawByteString& text);
// The security string of a status record: owner and group by name (when the
// owner is valid), the mode (when valid) as 8 upper-case hex digits, and the
// ACLs that the record holds.
RawByteString SecurityStringFromStat(const tMacFileStat& stat);

}  // namespace vantorell
