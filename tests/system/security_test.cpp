/*
 * Checks the text form of a file's owner, group, mode and ACLs, and the reading and writing of
 * extended attributes. The text is parsed into a tMacFileStat, SetAttr applies that to a file, and
 * a fresh GetStat shows what really arrived on disk. Results depend on the user and the file
 * system, so several tests probe for ACLs, attributes or root first and skip or narrow their
 * checks. The last test applies metadata in amUntrusted mode, where less is expected to take
 * effect.
 */
#include "system/security.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "seams/system_seams.h"
#include "support/temp_dir.h"
#include "system/daemon.h"
#include "system/file_object.h"

namespace vantorell {
namespace {

// Each call makes a new object, so a read after a change does not see what an earlier object held.
std::unique_ptr<tRkFile> FileAt(const std::string& path) {
  auto f = CreatePlatformFile();
  f->SetName(U(path));
  return f;
}

bool XAttrsSupported(const std::string& path) {
  if (setxattr(path.c_str(), "user.probe", "1", 1, 0) != 0) return false;
  // The probe is removed again because the tests count the attributes of the same file afterwards.
  removexattr(path.c_str(), "user.probe");
  return true;
}

// True when the file system of path keeps ACLs with named entries.
bool AclsSupported(const std::string& path) {
  if (!AclAvailable()) return false;
  // An entry for a named user needs a mask. The ACL stays on the file after the call, and the test
  // that reads it back relies on that.
  TAclHandle acl = AclFromText("user::rw-\nuser:0:r--\ngroup::r--\nmask::r--\nother::---\n");
  return acl && AclLib().acl_set_file(path.c_str(), kAclTypeAccess, acl.get()) == 0;
}

TEST(SecurityString, Parse) {
  ASSERT_EQ(UIDFromUserName("root"), 0);
  struct Case {
    const char* text;
    bool owner_valid, mode_valid;
    int64_t uid, gid;
    mode_t mode;
  };
  // A value that differs from both root's 0 and the -1 of an unknown name, so an untouched id can
  // be told from a parsed one.
  const int64_t kKeep = 12345;  // ids the parse must leave alone
  // The mode is hexadecimal in the text and octal in the table: 81A4 is 8000 for a regular file
  // plus 1A4, which is 0644. An unknown owner still sets OwnerValid, with the id -1, whereas a
  // group alone sets the gid but leaves OwnerValid false.
  const Case cases[] = {
      {"m=000081A4", false, true, kKeep, kKeep, 0100644},
      {"m=000041ED,a=\"\"", false, true, kKeep, kKeep, 040755},
      {"o=\"no-such-user-x\",g=\"root\",m=000081ED", true, true, -1, 0, 0100755},
      {"g=\"root\"", false, false, kKeep, 0, 0},
      {"o=\"root\",g=\"no-such-group-x\"", true, false, 0, -1, 0},
      {"o=\"\",m=000081A4", false, false, kKeep, kKeep, 0},  // empty name stops the parse
      {"m=zz", false, false, kKeep, kKeep, 0},
      {"garbage", false, false, kKeep, kKeep, 0},
      {"", false, false, kKeep, kKeep, 0},
  };
  for (const auto& c : cases) {
    tMacFileStat st;
    st.StatBuf.st_uid = static_cast<uid_t>(kKeep);
    st.StatBuf.st_gid = static_cast<gid_t>(kKeep);
    ParseSecurityString(st, c.text);
    EXPECT_EQ(st.OwnerValid, c.owner_valid) << c.text;
    EXPECT_EQ(st.ModeValid, c.mode_valid) << c.text;
    EXPECT_EQ(st.StatBuf.st_uid, static_cast<uid_t>(c.uid)) << c.text;
    EXPECT_EQ(st.StatBuf.st_gid, static_cast<gid_t>(c.gid)) << c.text;
    // Without a valid mode the field has no expected value, so the 0 in those rows is not
    // compared.
    if (c.mode_valid) {
      EXPECT_EQ(st.StatBuf.st_mode, c.mode) << c.text;
    }
  }
}

TEST(SecurityString, AclFields) {
  ASSERT_TRUE(AclAvailable()) << "libacl.so.1 is a project package";
  tMacFileStat st;
  ParseSecurityString(st,
                      "m=000081A4,a=\"user::rw-\ngroup::r--\nother::---\n\","
                      "d=\"user::rwx\ngroup::r-x\nother::---\n\"");
  EXPECT_TRUE(st.ModeValid);
  ASSERT_TRUE(st.AccessAcl);
  EXPECT_FALSE(st.NoAccessAcl);
  ASSERT_TRUE(st.DefaultAcl);
  EXPECT_EQ(AclEntryCount(st.AccessAcl), 3);
  EXPECT_NE(AclToText(st.DefaultAcl).find("user::rwx"), std::string::npos);

  tMacFileStat bad;
  // Text that is no ACL must leave the handle empty and set the flag that says there is none.
  ParseSecurityString(bad, "a=\"this is no acl\",m=1");
  EXPECT_FALSE(bad.AccessAcl);
  EXPECT_TRUE(bad.NoAccessAcl);

  // The switch outlives this test, so it must be turned back on below. The checks in between are
  // EXPECT, because an ASSERT that failed would return before that.
  SetAclLibraryAvailableForTest(false);
  tMacFileStat without;
  // Cleared first, so that the check below proves the parse set it.
  without.NoAccessAcl = false;
  ParseSecurityString(without, "a=\"user::rw-\ngroup::r--\nother::---\n\"");
  EXPECT_FALSE(without.AccessAcl);
  EXPECT_TRUE(without.NoAccessAcl);
  SetAclLibraryAvailableForTest(true);
  EXPECT_TRUE(AclAvailable());
}

TEST(SecurityString, ReadIntoStringAndApplyToAnotherFile) {
  test::TempDir dir;
  const std::string src = dir.Write("src", "s"), dst = dir.Write("dst", "d");
  chmod(src.c_str(), 0640);
  // Also puts the named entry on src, so it must run after chmod and before GetStat. Its mask r--
  // stands in the group bits, which keeps the mode at 0640, or 81A0 in the text.
  const bool acls = AclsSupported(src);
  auto stat = FileAt(src)->GetStat(true, false, false);
  auto& ms = dynamic_cast<tMacFileStat&>(*stat);
  const RawByteString text = SecurityStringFromStat(ms);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // expects the file to belong to root.
  EXPECT_EQ(text.rfind("o=\"root\",g=\"root\",m=000081A0", 0), 0u) << text;
  if (!acls) GTEST_SKIP() << "no ACL support on this file system: " << text;
  EXPECT_NE(text.find("user:root:r--"), std::string::npos) << text;

  tMacFileStat parsed;
  ParseSecurityString(parsed, text);
  EXPECT_TRUE(parsed.OwnerValid && parsed.ModeValid);
  EXPECT_TRUE(FileAt(dst)->SetAttr(&parsed, saAll, false));
  auto back = FileAt(dst)->GetStat(true, false, false);
  // Equal text after a new read shows that owner, mode and the named ACL entry all reached dst.
  EXPECT_EQ(SecurityStringFromStat(dynamic_cast<tMacFileStat&>(*back)), text);

  // A folder carries a default ACL as well.
  const std::string folder = dir / "folder";
  mkdir(folder.c_str(), 0755);
  TAclHandle def = AclFromText("user::rwx\ngroup::r-x\nother::---\n");
  // Only a directory can hold a default ACL, so the file above could not cover this field.
  ASSERT_EQ(AclLib().acl_set_file(folder.c_str(), kAclTypeDefault, def.get()), 0);
  auto fstat_ = FileAt(folder)->GetStat(true, false, false);
  auto& fs = dynamic_cast<tMacFileStat&>(*fstat_);
  EXPECT_TRUE(fs.DefaultAcl);
  EXPECT_FALSE(fs.NoDefaultAcl);
  EXPECT_NE(SecurityStringFromStat(fs).find(",d=\"user::rwx"), std::string::npos);
}

TEST(SecurityString, OwnerChangeAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  const int64_t nobody = UIDFromUserName("nobody");
  if (nobody < 0) GTEST_SKIP() << "no user nobody";
  test::TempDir dir;
  const std::string f = dir.Write("f", "x");
  tMacFileStat st;
  // 81B6 is a regular file with 0666. The known owner and the unknown group stand in one string to
  // show that the failed lookup does not stop the owner or the mode from being applied.
  ParseSecurityString(st, "o=\"nobody\",g=\"no-such-group-x\",m=000081B6");
  EXPECT_TRUE(FileAt(f)->SetAttr(&st, saAll, false));
  struct stat s {};
  ASSERT_EQ(::stat(f.c_str(), &s), 0);
  EXPECT_EQ(s.st_uid, static_cast<uid_t>(nobody));
  EXPECT_EQ(s.st_gid, 0u);  // an unknown group leaves the group alone
  EXPECT_EQ(s.st_mode & 07777, 0666u);
}

TEST(ExtendedAttributes, ReadAndApply) {
  test::TempDir dir;
  const std::string f = dir.Write("f", "x");
  if (!XAttrsSupported(f)) GTEST_SKIP() << "no extended attributes on this file system";
  setxattr(f.c_str(), "user.a", "1", 1, 0);
  // The length is passed explicitly because the value begins with a zero byte, which would end a C
  // string at once.
  setxattr(f.c_str(), "user.b", "\0\1\2", 3, 0);
  setxattr(f.c_str(), "user.empty", "", 0, 0);
  tExtendedAttrs xa;
  EXPECT_TRUE(ReadXAttrs(xa, f));
  EXPECT_EQ(xa.Path, f);
  EXPECT_EQ(xa.Count, 3);
  ASSERT_EQ(xa.Names.size(), 3u);
  ASSERT_EQ(xa.Values.size(), 3u);
  // The system promises no order for the names, so the values are looked up by name.
  for (int i = 0; i < xa.Count; ++i) {
    if (xa.Names[i] == "user.b") {
      EXPECT_EQ(xa.Values[i], std::string("\0\1\2", 3));
    }
    if (xa.Names[i] == "user.empty") {
      EXPECT_EQ(xa.Values[i], "");
    }
  }

  tExtendedAttrs want;
  AddXAttr(want, "user.a", "changed");
  AddXAttr(want, "user.new", "n");
  AddXAttr(want, "system.posix_acl_access", "ignored");
  // The list replaces the whole set: user.a changes, user.new is added, user.b and user.empty go,
  // and the system entry is skipped without making the call fail. That leaves 2.
  EXPECT_TRUE(ApplyXAttrs(want, f));
  tExtendedAttrs now;
  ReadXAttrs(now, f);
  ASSERT_EQ(now.Count, 2);
  char v[16] = {};
  // The result is the length of the value, 7 for "changed"; below, -1 means that the attribute is
  // gone.
  EXPECT_EQ(getxattr(f.c_str(), "user.a", v, sizeof v), 7);
  EXPECT_EQ(getxattr(f.c_str(), "user.b", v, sizeof v), -1);

  EXPECT_TRUE(ApplyXAttrs(tExtendedAttrs{}, f));  // an empty list removes them all
  ReadXAttrs(now, f);
  EXPECT_EQ(now.Count, 0);

  tExtendedAttrs bad;
  // Linux refuses a name without a namespace prefix, so this entry makes the whole call report
  // false.
  AddXAttr(bad, "nonamespace", "x");
  AddXAttr(bad, "user.ok", "y");
  EXPECT_FALSE(ApplyXAttrs(bad, f));
  EXPECT_EQ(getxattr(f.c_str(), "user.ok", v, sizeof v), 1);  // the rest is still written
  EXPECT_TRUE(IsSystemXAttr("system.x"));
  // Only the beginning of the name counts, not "system." further on.
  EXPECT_FALSE(IsSystemXAttr("user.system."));
}

TEST(ExtendedAttributes, UntrustedMetadataIsAppliedSafely) {
  test::TempDir dir;
  const std::string outside = dir.Write("outside", "o");
  chmod(outside.c_str(), 0600);
  const std::string target = dir.Write("target", "t");
  tMacFileStat st;
  ParseSecurityString(st, "m=000089ED");  // 0104755: set-user-id
  const bool xattrs = XAttrsSupported(target);
  AddXAttr(st.XAttrs, "user.ok", "1");
  // Writing a trusted attribute takes privilege, so only root can show that this mode leaves it
  // out.
  if (geteuid() == 0) AddXAttr(st.XAttrs, "trusted.evil", "1");

  // Through the open descriptor of the file just written.
  auto f = FileAt(target);
  // Opened first, so that SetAttr has a descriptor to work on, unlike the link case below, which
  // has only the name.
  ASSERT_TRUE(f->OpenWrite());
  EXPECT_TRUE(f->SetAttr(&st, saAll, false, amUntrusted));
  f->Close();
  struct stat s {};
  ASSERT_EQ(::stat(target.c_str(), &s), 0);
  // The permission bits 0755 arrive, but the set-user-id bit 04000 does not.
  EXPECT_EQ(s.st_mode & 07777, 0755u);
  char v[8];
  if (xattrs) {
    EXPECT_EQ(getxattr(target.c_str(), "user.ok", v, sizeof v), 1);
    EXPECT_EQ(getxattr(target.c_str(), "trusted.evil", v, sizeof v), -1);
  }

  // By name, a link planted in its place is not followed.
  const std::string link = dir / "link";
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  auto l = FileAt(link);
  // The result is ignored because only the state of the other file matters: had the link been
  // followed, its mode would no longer be 0600.
  l->SetAttr(&st, saMode | saOwner | saAcls, false, amUntrusted);
  ASSERT_EQ(::stat(outside.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace vantorell
