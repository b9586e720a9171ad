/*
 * Loads the system's ACL library at run time and builds on it: ACL handles and their text form,
 * extended attributes read from and applied to files, and a security string for owner, group, mode
 * and ACLs. The function table is filled under acl_load_lock, and LoadAclLibrary has to succeed
 * before the ACL text helpers give more than empty results. ParseSecurityString and
 * SecurityStringFromStat are counterparts that share one field order.
 */
#include "system/security.h"

#include <dlfcn.h>
#include <sys/xattr.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "foundation/checkpoints.h"
#include "foundation/critical_section.h"
#include "foundation/hex.h"
#include "system/daemon.h"
#include "system/file_copy.h"
#include "system/file_object.h"
#include "system/system_test_seam.h"

namespace vantorell {

namespace {

std::mutex acl_load_lock;
bool acl_loaded = false;
std::atomic<bool> acl_available{false};
TAclLibrary acl_lib;
void* acl_handle = nullptr;

template <typename F>
void Bind(void* lib, F& fn, const char* name) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
}

// Used when the library has no acl_entries: an ACL has entries when its text
// form is not empty.
int EntriesByText(void* acl) {
  if (!acl_lib.acl_to_text) return 0;
  char* text = acl_lib.acl_to_text(acl, nullptr);
  if (!text) return 0;
  // With this fallback the result only tells whether there are entries, not how many.
  const int n = text[0] ? 1 : 0;
  acl_lib.acl_free(text);
  return n;
}

bool LoadAclLibraryOnce() {
  TRkLockGuard guard(acl_load_lock);
  if (acl_loaded) return acl_available;
  // Set before the attempt, so a failed load is remembered and not tried again on the next call.
  acl_loaded = true;
  if (const TSystemSeam* seam = SystemSeamIfAny(); seam && seam->acl_missing.load()) {
    acl_available = false;
    return false;
  }
  // Only by its soname through the system loader: a library placed beside
  // the program must never be loaded into a process that runs as root.
  if (!acl_handle) acl_handle = dlopen("libacl.so.1", RTLD_LAZY);
  if (!acl_handle) {
    acl_available = false;
    return false;
  }
  TAclLibrary l;
  Bind(acl_handle, l.acl_init, "acl_init");
  Bind(acl_handle, l.acl_dup, "acl_dup");
  Bind(acl_handle, l.acl_free, "acl_free");
  Bind(acl_handle, l.acl_valid, "acl_valid");
  Bind(acl_handle, l.acl_from_text, "acl_from_text");
  Bind(acl_handle, l.acl_size, "acl_size");
  Bind(acl_handle, l.acl_to_text, "acl_to_text");
  Bind(acl_handle, l.acl_get_file, "acl_get_file");
  Bind(acl_handle, l.acl_set_file, "acl_set_file");
  Bind(acl_handle, l.acl_cmp, "acl_cmp");
  Bind(acl_handle, l.acl_entries, "acl_entries");
  Bind(acl_handle, l.acl_get_fd, "acl_get_fd");
  Bind(acl_handle, l.acl_set_fd, "acl_set_fd");
  if (!l.acl_entries) l.acl_entries = &EntriesByText;
  // The table is filled before acl_available turns true, so a thread that sees the flag without
  // taking the lock finds the pointers in place.
  acl_lib = l;
  // Only these seven must exist. Others, such as acl_cmp and acl_get_fd, may be null and need a
  // check before use.
  acl_available = l.acl_init && l.acl_dup && l.acl_free && l.acl_get_file && l.acl_set_file &&
                  l.acl_from_text && l.acl_to_text;
  return acl_available.load();
}

// A test program's request to load the library again (or to find it
// missing).
void TakeAclReload() {
  static std::atomic<uint32_t> seen_reloads{0};
  const TSystemSeam* seam = SystemSeamIfAny();
  if (!SystemChangeRequested(seam, &TSystemSeam::acl_reloads, seen_reloads)) return;
  {
    // This lock has to end before LoadAclLibraryOnce, which takes the same non-recursive mutex.
    TRkLockGuard guard(acl_load_lock);
    acl_loaded = false;
    acl_available = false;
  }
  LoadAclLibraryOnce();
}

}  // namespace

bool LoadAclLibrary() {
  TakeAclReload();
  return LoadAclLibraryOnce();
}

// Apart from a requested reload this loads nothing, so it stays false until LoadAclLibrary has
// succeeded.
bool AclAvailable() {
  TakeAclReload();
  return acl_available.load();
}

const TAclLibrary& AclLib() { return acl_lib; }

TAclHandle& TAclHandle::operator=(TAclHandle&& o) noexcept {
  // Without this test a self-move would free the ACL and lose it.
  if (this != &o) {
    reset(o.acl_);
    o.acl_ = nullptr;
  }
  return *this;
}

void TAclHandle::reset(void* acl) {
  // Tests the function pointer, not AclAvailable: a reload that finds the library missing keeps
  // the table, so ACLs made earlier can still be freed.
  if (acl_ && acl_lib.acl_free) acl_lib.acl_free(acl_);
  acl_ = acl;
}

int AclEntryCount(const TAclHandle& acl) {
  if (!acl || !acl_lib.acl_entries) return 0;
  return acl_lib.acl_entries(acl.get());
}

RawByteString AclToText(const TAclHandle& acl) {
  if (!acl || !AclAvailable()) return RawByteString();
  char* text = acl_lib.acl_to_text(acl.get(), nullptr);
  if (!text) return RawByteString();
  RawByteString r = text;
  acl_lib.acl_free(text);
  return r;
}

TAclHandle AclFromText(const RawByteString& text) {
  if (!AclAvailable()) return TAclHandle();
  TAclHandle acl(acl_lib.acl_from_text(text.c_str()));
  // Text without entries becomes an empty handle, the same result as unreadable text or a missing
  // library. The test also covers a negative count, which acl_entries gives on error.
  if (acl && AclEntryCount(acl) <= 0) acl.reset();
  return acl;
}

// ------------------------------------------------------ extended attributes

void tExtendedAttrs::Clear() {
  Count = 0;
  Names.clear();
  Values.clear();
}

bool IsSystemXAttr(const RawByteString& name) { return name.rfind("system.", 0) == 0; }

bool IsPrivilegedXAttr(const RawByteString& name) {
  return name.rfind("security.", 0) == 0 || name.rfind("trusted.", 0) == 0;
}

void AddXAttr(tExtendedAttrs& xattrs, const RawByteString& name, const RawByteString& value) {
  xattrs.Names.push_back(name);
  xattrs.Values.push_back(value);
  xattrs.Count = static_cast<int32_t>(xattrs.Names.size());
}

// An attribute whose value cannot be read is left out. The result is true even when nothing was
// read, so Count tells what was found.
bool ReadXAttrs(tExtendedAttrs& xattrs, const RawByteString& path) {
  xattrs.Path = path;
  xattrs.Clear();
  std::vector<RawByteString> names;
  ListXAttrNames(path, names);
  for (const RawByteString& name : names) {
    if (name.empty()) continue;
    std::unique_ptr<TMemoryStream> value = ReadXAttrValue(path, name);
    if (!value) continue;
    AddXAttr(xattrs, name, value->DataString());
  }
  return true;
}

namespace {

// The attribute names of an open file (no "system." ones).
std::vector<RawByteString> ListFdXAttrNames(int fd) {
  std::vector<RawByteString> names;
  std::vector<char> buf(1000);
  ssize_t n;
  for (;;) {
    n = flistxattr(fd, buf.data(), buf.size());
    if (n >= 0) break;
    if (errno != ERANGE) return names;
    // The list may grow between the two calls, so 1000 spare bytes are added and the read is
    // repeated: a need of 1500 gives a 2500-byte buffer.
    const ssize_t need = flistxattr(fd, nullptr, 0);
    if (need < 0) return names;
    buf.resize(static_cast<size_t>(need) + 1000);
  }
  // Names stand one after another, each ended by a zero: for user.a and user.bc, i goes 0, 7, 15.
  for (ssize_t i = 0; i < n;) {
    RawByteString name(buf.data() + i);
    i += static_cast<ssize_t>(name.size()) + 1;
    if (!name.empty() && !IsSystemXAttr(name)) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

// First removes attributes that are not in the set, then writes those that are. A valid fd selects
// the open file; otherwise the path is used, without following a final link. A failed write makes
// the result false but the rest are still tried; failed removals do not show in the result.
bool ApplyXAttrs(const tExtendedAttrs& xattrs, const RawByteString& path, int fd,
                 bool skip_privileged) {
  CP("XA.Set");
  std::vector<RawByteString> current;
  if (fd >= 0) {
    current = ListFdXAttrNames(fd);
  } else {
    ListXAttrNames(path, current);
  }
  CP("XA.Set1");
  CP("XA.Set:" + std::to_string(current.size()));
  for (const RawByteString& name : current) {
    // The archive bit attribute is spared from removal, though the second pass still writes it
    // when the set contains it.
    if (IsSystemXAttr(name) || name == "ug.archive_bit") continue;
    if (skip_privileged && IsPrivilegedXAttr(name)) continue;
    bool wanted = false;
    for (const RawByteString& n : xattrs.Names) wanted = wanted || n == name;
    if (wanted) continue;
    CP("XA.Set5" + name);
    if (fd >= 0) {
      fremovexattr(fd, name.c_str());
    } else {
      lremovexattr(path.c_str(), name.c_str());
    }
    CP("XA.Set6");
  }
  CP("XA.Set10");
  bool result = true;
  CP("XA.Set11");
  for (int32_t i = 0; i < xattrs.Count; ++i) {
    const RawByteString& name = xattrs.Names[i];
    CP("XA.Set12");
    if (IsSystemXAttr(name)) continue;
    if (skip_privileged && IsPrivilegedXAttr(name)) continue;
    CP("XA.Set20");
    const RawByteString& value = xattrs.Values[i];
    const int rc = fd >= 0 ? fsetxattr(fd, name.c_str(), value.data(), value.size(), 0)
                           : lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0);
    CP("XA.Set21");
    if (rc != 0) {
      CP("XA.Set22");
      result = false;
    }
    CP("XA.Set23");
  }
  CP("XA.SetX");
  return result;
}

// ---------------------------------------------------------- security string

namespace {

constexpr char kQuote = '"';

// Reads a quoted field "<tag>=\"...\"" at the front of text into value and
// removes it with its closing quote and one separator. False (text kept)
// when the field is not there or its value is empty.
bool TakeQuotedField(RawByteString& text, const char* tag, RawByteString& value) {
  if (text.size() < 3 || text[0] != tag[0] || text[1] != '=' || text[2] != kQuote) return false;
  const size_t close = text.find(kQuote, 3);
  if (close == RawByteString::npos || close == 3) return false;
  value = text.substr(3, close - 3);
  // For o="bob",g="x" the closing quote is at 6, so value is bob and 8 characters go. The limit
  // covers a last field with no separator.
  text.erase(0, std::min(text.size(), close + 2));
  return true;
}

}  // namespace

// Takes fields from the front in the fixed order o, g, m, a, d. An absent field leaves its part of
// stat alone. A field out of order, or an empty owner or group, stays at the front and hides those
// behind it.
void ParseSecurityString(tMacFileStat& stat, const RawByteString& text_in) {
  RawByteString text = text_in;
  RawByteString value;
  if (TakeQuotedField(text, "o", value)) {
    stat.StatBuf.st_uid = static_cast<uid_t>(UIDFromUserName(value));
    stat.OwnerValid = true;
  }
  if (TakeQuotedField(text, "g", value)) {
    stat.StatBuf.st_gid = static_cast<gid_t>(GIDFromGroupName(value));
  }
  if (text.rfind("m=", 0) == 0) {
    const size_t comma = text.find(',');
    const RawByteString hex =
        text.substr(2, comma == RawByteString::npos ? RawByteString::npos : comma - 2);
    // Accepts 1 to 8 hex digits, such as 000081A4 for a regular file with mode 0644. Anything else
    // leaves the mode alone, but the field is still removed so that the ACLs behind it are
    // reached.
    if (!hex.empty() && hex.size() <= 8 &&
        hex.find_first_not_of("0123456789abcdefABCDEF") == RawByteString::npos) {
      stat.StatBuf.st_mode = static_cast<mode_t>(HexToDWord(hex));
      stat.ModeValid = true;
    }
    text.erase(0, comma == RawByteString::npos ? text.size() : comma + 1);
  }
  auto take_acl = [&](const char* tag, TAclHandle& acl, bool& none) {
    if (text.size() < 3 || text[0] != tag[0] || text[1] != '=' || text[2] != kQuote) return;
    const size_t close = text.find(kQuote, 3);
    const RawByteString acl_text =
        text.substr(3, close == RawByteString::npos ? RawByteString::npos : close - 3);
    acl = AclFromText(acl_text);
    // An empty field such as a="" sets the flag for no ACL, while an absent field has returned
    // above and leaves handle and flag as they were.
    none = !acl;
    text.erase(0, close == RawByteString::npos ? text.size() : std::min(text.size(), close + 2));
  };
  take_acl("a", stat.AccessAcl, stat.NoAccessAcl);
  take_acl("d", stat.DefaultAcl, stat.NoDefaultAcl);
}

// Writes the fields in the order the parser needs. Owner and group go together under OwnerValid,
// and a part that is not valid or not held gets no field, so the string can be empty.
RawByteString SecurityStringFromStat(const tMacFileStat& stat) {
  RawByteString s;
  if (stat.OwnerValid) {
    s += "o=\"" + UserNameFromUID(stat.StatBuf.st_uid) + "\",";
    s += "g=\"" + GroupNameFromGID(stat.StatBuf.st_gid) + "\",";
  }
  if (stat.ModeValid) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(stat.StatBuf.st_mode));
    s += "m=";
    s += hex;
    s += ",";
  }
  if (stat.AccessAcl) s += "a=\"" + AclToText(stat.AccessAcl) + "\",";
  if (stat.DefaultAcl) s += "d=\"" + AclToText(stat.DefaultAcl) + "\"";
  if (!s.empty() && s.back() == ',') s.pop_back();
  return s;
}

}  // namespace vantorell
