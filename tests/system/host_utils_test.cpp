/*
 * Checks how host facts are looked up: temporary folder, computer and user names, file sizes,
 * placeholders and temporary file names. Many of these answers depend on environment variables and
 * on process-wide settings, so the tests set them through ScopedEnv, which puts them back when it
 * goes out of scope. Files that a lookup reads are laid out in temporary folders, and
 * FindComputerName takes such a folder as its root. The order of the steps matters in several
 * tests, because each step adds a source that outranks the one before or moves a shared setting
 * on.
 */
#include "system/host_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "foundation/environment.h"
#include "foundation/foundation_hooks.h"
#include "support/temp_dir.h"
#include "system/daemon.h"
#include "system/temp_names.h"

namespace vantorell {
namespace {

// Sets environment variables for one test and puts the old values back,
// the configured temporary folder too (cleared, so that the environment
// decides).
class ScopedEnv {
 public:
  ScopedEnv() : temp_folder_(GetConfiguredTempFolder()) { SetConfiguredTempFolder(u""); }
  void Set(const char* name, const char* value) {
    // Only the first Set of a name saves the old value. A second one, as for HOSTNAME below, would
    // otherwise save the test's own value and leave it behind.
    if (!saved_.count(name)) {
      const char* old = getenv(name);
      // nullopt records that the variable was not set at all, which is not the same as set but
      // empty; the destructor then unsets it.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    SetConfiguredTempFolder(temp_folder_);
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  UnicodeString temp_folder_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(HostUtils, TempPathFromTheEnvironment) {
  struct Case {
    const char *temp, *tmp, *tmpdir, *want;
  };
  // A null pointer unsets the variable. TEMP comes back exactly as given, while the platform's
  // folder gets a closing slash: "/scratch" becomes "/scratch/". TMP is not the answer in any row,
  // not even when TEMP is empty.
  const Case cases[] = {
      // Without TEMP and TMP the platform's temporary folder answers.
      {nullptr, nullptr, "/scratch", "/scratch/"},
      {nullptr, nullptr, nullptr, "/tmp/"},
      {"/t1", "/t2", "/t3", "/t1"},
      {"", "/t2", "/t3", "/t3/"},  // an empty TEMP is answered by the platform's folder
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set("TEMP", c.temp);
    env.Set("TMP", c.tmp);
    env.Set("TMPDIR", c.tmpdir);
    EXPECT_EQ(GetTempPath(false), U(c.want)) << c.want;
  }
  test::TempDir dir;
  ScopedEnv env;
  env.Set("TEMP", dir.path().c_str());
  // With true, a value from TEMP gets its closing slash as well.
  EXPECT_EQ(GetTempPath(true), U(dir.path() + "/"));
}

TEST(HostUtils, ComputerName) {
  // Only the process's own variables take part here, not the shell's.
  const GetShellEnvironmentFunc shell = FoundationHooks.GetShellEnvironment;
  // The hook is global and goes back in the last line. The checks in between are EXPECTs, which
  // carry on after a failure, so that line is still reached.
  FoundationHooks.GetShellEnvironment = nullptr;
  test::TempDir root;
  {
    // The root folder is still empty here, so only the variables can answer. The block ends before
    // the files are tried and brings the real values back.
    ScopedEnv env;
    env.Set("HOSTNAME", "fromenv");
    EXPECT_EQ(FindComputerName(root.path()), u"fromenv");
    env.Set("HOSTNAME", nullptr);
    env.Set("HOST", "  padded\t");
    EXPECT_EQ(FindComputerName(root.path()), u"padded");
  }
  ScopedEnv env;
  // The variables outrank the files, so they have to go before the files can show their own order.
  for (const char* v : {"HOSTNAME", "HOST", "COMPUTERNAME", "SESSION", "debian_chroot", "OSTYPE"}) {
    env.Set(v, nullptr);
  }
  // The files are added from the weakest to the strongest: rc.conf, then debian_version, then
  // hostname. Each new one must win while the earlier ones are still there. Quotes and outer
  // blanks are dropped from the values.
  root.Write("etc/rc.conf", "# config\nHOSTNAME=\"nas-box\"\n");
  EXPECT_EQ(FindComputerName(root.path()), u"nas-box");
  root.Write("etc/debian_version", "12.5\n");
  EXPECT_EQ(FindComputerName(root.path()), u"12.5");
  root.Write("etc/hostname", " myhost \n");
  EXPECT_EQ(FindComputerName(root.path()), u"myhost");

  test::TempDir empty;
  empty.Write("etc/zyxel/py_conf", "x\nservername = zyx\n");
  EXPECT_EQ(FindComputerName(empty.path()), u"zyx");
  test::TempDir nothing;
  // When no source answers, the lookup prints a report as well as returning "Linux", so the output
  // is captured around this one call.
  testing::internal::CaptureStdout();
  EXPECT_EQ(FindComputerName(nothing.path()), u"Linux");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Computer Name Not Found"), std::string::npos);
  EXPECT_NE(out.find("Environment variable count: "), std::string::npos);

  SetCachedComputerName(u"cached");
  EXPECT_EQ(GetComputerName(), u"cached");
  SetCachedComputerName(u"");
  FoundationHooks.GetShellEnvironment = shell;
}

TEST(HostUtils, UserNames) {
  EXPECT_EQ(GetCurrentUserName(u"(unknown)"), U(UserNameFromUID(getuid())));
  // Assumes that no account on the machine has this number; a number without a name is written out
  // as text.
  EXPECT_EQ(UserNameFromUID(59999), "UID:59999");
  EXPECT_EQ(UIDFromUserName("root"), 0);
  EXPECT_EQ(UIDFromUserName("no-such-user-x"), -1);
  EXPECT_EQ(GIDFromGroupName("no-such-group-x"), -1);
  EXPECT_GE(GetAllocatedMemory(), 0);  // 0 under a sanitizer's allocator
  EXPECT_GE(GetUsedMemory(), 0);
}

TEST(HostUtils, SizesAndNamesByPath) {
  test::TempDir dir;
  dir.Write("ten", "0123456789");
  mkdir((dir / "sub").c_str(), 0755);
  symlink("ten", (dir / "link").c_str());
  symlink("sub", (dir / "dirlink").c_str());
  struct Case {
    const char* name;
    bool follow;
    int64_t want;
  };
  // Not followed, "link" has size 3, the length of its target text "ten"; followed, it has the 10
  // bytes of the file. -2 stands for a folder, also through a link in either mode, and -1 for
  // nothing there.
  const Case cases[] = {
      {"ten", false, 10}, {"sub", false, -2},    {"link", true, 10},     {"link", false, 3},
      {"none", true, -1}, {"dirlink", true, -2}, {"dirlink", false, -2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetFileSizeAndInfo(U(dir / c.name), nullptr, nullptr, nullptr, nullptr, c.follow),
              c.want)
        << c.name;
  }
  // Starts at a value that is neither 0 nor a likely time, so that the checks show the call wrote
  // to it, also when the file is missing.
  int64_t last_write = 7;
  UnicodeString real;
  uint32_t attr = 0;
  TSearchRecW rec;
  EXPECT_EQ(GetFileSizeAndInfo(U(dir / "link"), &last_write, &real, &attr, &rec, true), 10);
  // The name is that of the file the link leads to, not that of the link.
  EXPECT_EQ(real, u"ten");
  EXPECT_EQ(attr, 0x20u);
  EXPECT_GT(last_write, 0);
  EXPECT_EQ(rec.Size, 10);
  last_write = 7;
  EXPECT_EQ(GetFileSizeAndInfo(U(dir / "none"), &last_write, nullptr, nullptr, nullptr, true), -1);
  EXPECT_EQ(last_write, 0);

  EXPECT_EQ(GetRealFileName(U(dir / "ten")), u"ten");
  EXPECT_EQ(GetRealFileName(U(dir / "none")), u"");
  EXPECT_EQ(GetFileSizeByOpen(U(dir / "ten")), 10);
  EXPECT_EQ(GetFileSizeByOpen(U(dir / "none")), -1);
  EXPECT_TRUE(FileExistsByOpen(U(dir / "ten")));
  EXPECT_FALSE(FileExistsByOpen(U(dir / "sub")));
}

TEST(HostUtils, ExpandPlaceholders) {
  ScopedEnv env;
  env.Set("HOME", "/home/u");
  env.Set("VTEST_A", "alpha");
  env.Set("VTEST_PCT", "50%");
  env.Set("VTEST_EMPTY", nullptr);
  struct Case {
    const char* in;
    const char* out;
    bool replaced;
  };
  // An unset variable is replaced by nothing and still counts as replaced. A doubled "%" at the
  // start stops the expansion, and a single "%" without a partner stays as it is.
  const Case cases[] = {
      {"%HOME%/x", "/home/u/x", true},
      {"%%HOME%/x", "%%HOME%/x", false},
      {"%VTEST_A%-%VTEST_A%", "alpha-alpha", true},
      {"a%VTEST_EMPTY%b", "ab", true},
      {"%VTEST_PCT%%VTEST_A%", "50%%VTEST_A%", true},  // an inserted "%" ends the expansion
      {"100%", "100%", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    // Both forms expand in place, so each row starts from fresh copies, one in UTF-8 and one wide,
    // and the two must agree.
    RawByteString t = c.in;
    EXPECT_EQ(ExpandEnvVars(t), c.replaced) << c.in;
    EXPECT_EQ(t, c.out) << c.in;
    UnicodeString u = U(c.in);
    EXPECT_EQ(ExpandPathPlaceholders(u), c.replaced) << c.in;
    EXPECT_EQ(u, U(c.out)) << c.in;
  }
  EXPECT_EQ(HomeFolderA(), "/home/u");
  EXPECT_EQ(ExpandedPathPlaceholders(u"%HOME%/y"), u"/home/u/y");
}

TEST(TempNames, MakeTempFileName) {
  test::TempDir dir;
  const UnicodeString folder = U(dir.path());
  for (bool create : {false, true}) {
    const UnicodeString name = MakeTempFileName(create, u".$$$", folder);
    EXPECT_EQ(name.rfind(folder + u"/RKTEMP", 0), 0u);
    // The last six characters are the attempt number "-1" and the four characters of the
    // extension.
    EXPECT_EQ(name.substr(name.size() - 6), u"-1.$$$");  // the first attempt
    EXPECT_FALSE(test::FileExists(A(name)));             // nothing left behind
  }
  // A folder that does not exist yet is made.
  const UnicodeString deeper = folder + u"/a/b";
  EXPECT_EQ(MakeTempFileName(true, u".tmp", deeper).rfind(deeper, 0), 0u);
  EXPECT_TRUE(IsFolderAccessError(2) && IsFolderAccessError(3) && IsFolderAccessError(5) &&
              IsFolderAccessError(23));
  // 183 says that the name is already taken. Another folder would not help there, so it must not
  // count as a folder error.
  EXPECT_FALSE(IsFolderAccessError(183));
}

TEST(TempNames, FallsBackWhenTheFolderIsUnusable) {
  test::TempDir env_tmp, home;
  ScopedEnv env;
  env.Set("TEMP", env_tmp.path().c_str());
  env.Set("HOME", home.path().c_str());
  // A folder that cannot be made falls back to the temporary folder in
  // effect, even when the caller named it: first the environment's folder...
  const UnicodeString name = MakeTempFileName(false, u".x", u"/proc/vantorell-none/sub");
  EXPECT_EQ(name.rfind(U(env_tmp.path()) + u"/RKTEMP", 0), 0u) << A(name);
  EXPECT_EQ(GetTempPath(), U(env_tmp.path()));
  // ... then the home folder's tmp, then back to where it started.
  TryNextTempFolder();
  EXPECT_EQ(GetTempPath(), U(home.path() + "/tmp"));
  EXPECT_TRUE(test::FileExists(home / "tmp"));
  TryNextTempFolder();
  EXPECT_EQ(GetTempPath(), U(env_tmp.path()));

  // Now the named folder, the environment's folder and the home folder all fail, which leaves only
  // the exception.
  env.Set("TEMP", "/proc/no/such/folder");
  env.Set("HOME", "/proc/no/home");
  EXPECT_THROW(MakeTempFileName(false, u".x", u"/proc/no/other"), RkUtilsException);
}

}  // namespace
}  // namespace vantorell
