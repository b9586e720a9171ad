/*
 * Writes user settings through the registry-style functions and checks what reaches the ini file
 * in a temporary HOME, then checks the search for a home folder on a larger volume. Written values
 * stay in one shared file object until Reopen finalizes it, so tests that look at the file call
 * Reopen first; the next access opens the file again. The fixture resets the shared object before
 * and after each test and replaces the mount points and volume sizes used by the search.
 */
#include "system/user_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "foundation/environment.h"
#include "seams/system_seams.h"
#include "settings/ini_file.h"
#include "support/temp_dir.h"
#include "system/registry_keys.h"
#include "system/system_hooks.h"

namespace vantorell {
namespace {

// Decides the size by folder name: 4 GiB with 3 GiB free for the listed names, 512 MiB with 100
// MiB free for the others. USB and open folders count as big, so their refusal must have another
// cause than space.
bool BigVolumes(const UnicodeString& folder, uint64_t& free_bytes, uint64_t& total) {
  const std::string f = Utf8Encode(folder);
  const bool big = f.find("/big") != std::string::npos || f.find("USB") != std::string::npos ||
                   f.find("/open") != std::string::npos || f.find("/data") != std::string::npos;
  total = big ? 4 * 1073741824ull : 512 * 1048576ull;
  free_bytes = big ? 3 * 1073741824ull : 100 * 1048576ull;
  return true;
}

class UserSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = getenv("HOME");
    old_home_ = home ? home : "";
    setenv("HOME", (dir_ / "home").c_str(), 1);
    ApplicationFolderName = "Vantorell";
    InitializeEnvironment();
    SystemHooks.OpenUserSettingsFile = &OpenUserSettingsIniFile;  // as the program fills it
    ResetUserSettingsForTest();
    // No real mount point takes part.
    SetHomeSearchForTest(dir_ / "mounts", BigVolumes);
    SetRkRegBaseKey("");
  }
  void TearDown() override {
    ResetUserSettingsForTest();
    SetHomeSearchForTest("", nullptr);
    SystemHooks.OpenUserSettingsFile = nullptr;
    FinalizeEnvironment();
    setenv("HOME", old_home_.c_str(), 1);
  }
  std::string IniPath() const { return dir_ / "home/.Vantorell/Vantorell.ini"; }
  // Writes the file out and opens it again.
  void Reopen() { FinalizeUserSettings(); }
  test::TempDir dir_;
  std::string old_home_;
};

TEST_F(UserSettingsTest, ValuesLiveInTheUsersIniFile) {
  EXPECT_EQ(ReadRegistryString(u"Logging", u"Main"), u"");
  EXPECT_EQ(GetRkRegBaseKey(), "Software\\DRAVELIN");
  // SetUp only points HOME at this folder without making it; the read above has to cope with that.
  ASSERT_EQ(mkdir((dir_ / "home").c_str(), 0700), 0);
  WriteRegistryString(u"Logging", u"65536", u"Main");
  WriteRegistryString(u"LastDetailedThreadReportLoggedAtUTC", u"45292.5", u"Status");
  // Neither an empty name nor an empty section may leave a trace, as the exact file comparison
  // below shows.
  WriteRegistryString(u"", u"x", u"Main");
  WriteRegistryString(u"NoKey", u"x", u"");
  Reopen();
  EXPECT_EQ(test::ReadFile(IniPath()),
            "[Main]\nLogging=65536\n\n[Status]\nLastDetailedThreadReportLoggedAtUTC=45292.5\n\n");
  EXPECT_EQ(ReadRegistryString(u"Logging", u"Main"), u"65536");
  EXPECT_EQ(ReadRegistryString(u"", u"Main"), u"");
}

TEST_F(UserSettingsTest, ProtectionAndLineBreaks) {
  struct Case {
    const char16_t* value;
    const char* stored;
    const char16_t* read;
  };
  // A value that begins and ends with a bar or a quote is wrapped in one more pair of bars, which
  // reading takes off again; a bar in the middle needs none. CR and LF each become a blank, and
  // that is not undone.
  const Case cases[] = {
      {u"|abc|", "||abc||", u"|abc|"},
      {u"\"quoted\"", "|\"quoted\"|", u"\"quoted\""},
      {u"|", "|||", u"|"},
      {u"\"", "|\"|", u"\""},
      {u"a|b", "a|b", u"a|b"},
      {u"two\r\nlines", "two  lines", u"two  lines"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const UnicodeString name = u"v" + Utf8Decode(std::to_string(n++));
    WriteRegistryString(name, c.value, u"Main");
    EXPECT_EQ(ReadRegistryString(name, u"Main"), c.read) << c.stored;
  }
  Reopen();
  const std::string text = test::ReadFile(IniPath());
  // Counts from 0 again so that the names match those written in the first loop.
  n = 0;
  for (const Case& c : cases) {
    EXPECT_NE(text.find("v" + std::to_string(n++) + "=" + c.stored + "\n"), std::string::npos)
        << c.stored << " in\n"
        << text;
  }
}

TEST_F(UserSettingsTest, LongValuesAreSplit) {
  // Lists the entries of the section with their stored lengths, read by a separate file object.
  // Reopen comes first because that object sees only what has been written to disk.
  auto entries = [&] {
    Reopen();
    TRkIniFile ini(Utf8Decode(IniPath()));
    TAnsiStringList names;
    ini.ReadSection("Main", names);
    std::vector<std::pair<std::string, size_t>> out;
    for (int32_t i = 0; i < names.GetCount(); ++i) {
      out.emplace_back(names.Get(i),
                       ini.ReadString(RawByteString("Main"), names.Get(i), "").size());
    }
    return out;
  };
  using Entries = std::vector<std::pair<std::string, size_t>>;

  WriteRegistryString(u"V", UnicodeString(9998, u'a'), u"Main");
  EXPECT_EQ(entries(), (Entries{{"V", 9998}}));
  WriteRegistryString(u"V", UnicodeString(9999, u'b'), u"Main");
  // The first part holds at most 9998 characters and the rest goes under the name with an
  // underscore: 9999 gives 9998 + 1, and 12000 below gives 9998 + 2002.
  EXPECT_EQ(entries(), (Entries{{"V", 9998}, {"V_", 1}}));

  const UnicodeString big(12000, u'c');
  WriteRegistryString(u"V", big, u"Main");
  EXPECT_EQ(entries(), (Entries{{"V", 9998}, {"V_", 2002}}));
  EXPECT_EQ(ReadRegistryString(u"V", u"Main"), big);

  // A short value leaves the old part, which the reader does not join.
  WriteRegistryString(u"V", UnicodeString(20, u'd'), u"Main");
  EXPECT_EQ(entries(), (Entries{{"V", 20}, {"V_", 2002}}));
  EXPECT_EQ(ReadRegistryString(u"V", u"Main"), UnicodeString(20, u'd'));
  // A value of 4,000 characters or more removes it.
  WriteRegistryString(u"V", UnicodeString(5000, u'e'), u"Main");
  EXPECT_EQ(entries(), (Entries{{"V", 5000}}));

  // No part begins or ends with a blank.
  UnicodeString blanks(12000, u'f');
  // Blanks fill positions 9990 to 10004, so a cut at 9998 would have blanks on both sides.
  for (size_t i = 9990; i < 10005; ++i) blanks[i] = u' ';
  WriteRegistryString(u"B", blanks, u"Main");
  EXPECT_EQ(ReadRegistryString(u"B", u"Main"), blanks);
  Reopen();
  TRkIniFile ini(Utf8Decode(IniPath()));
  const RawByteString first = ini.ReadString(RawByteString("Main"), "B", "");
  // The cut moves back past the blanks and one character further: the first part ends at position
  // 9988, and the second begins with the f at 9989, in front of the blanks.
  EXPECT_EQ(first.size(), 9989u);
  EXPECT_NE(first.back(), ' ');
}

TEST_F(UserSettingsTest, UnchangedValueDoesNotTouchTheFileObject) {
  WriteRegistryString(u"K", u"same", u"Main");
  // Gives a fresh file object, since the first write marked the old one as changed.
  Reopen();
  WriteRegistryString(u"K", u"same", u"Main");
  auto* ini = dynamic_cast<TRkMemIniFile*>(&CreateUserSpecificIniFile());
  ASSERT_NE(ini, nullptr);
  EXPECT_FALSE(ini->GetChanged());
  WriteRegistryString(u"K", u"other", u"Main");
  EXPECT_TRUE(ini->GetChanged());
}

TEST_F(UserSettingsTest, ThreadsShareOneFileObject) {
  TUserSettingsStore* seen[2] = {nullptr, nullptr};
  // Each thread fills its own slot, and the slots are read only after both joins, so the test
  // needs no lock. Either thread may be the one that creates the object.
  std::thread a([&] {
    WriteRegistryString(u"A", u"1", u"Main");
    seen[0] = &CreateUserSpecificIniFile();
  });
  std::thread b([&] {
    WriteRegistryString(u"B", u"2", u"Main");
    seen[1] = &CreateUserSpecificIniFile();
  });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(ReadRegistryString(u"A", u"Main"), u"1");
  EXPECT_EQ(ReadRegistryString(u"B", u"Main"), u"2");
}

TEST_F(UserSettingsTest, HomeSearchTakesOnlyABigSafeVolume) {
  const std::string m = dir_ / "mounts";
  for (const char* d :
       {"mnt/small", "mnt/USBstick", "mnt/open", "elsewhere/big", "media", "data"}) {
    ASSERT_EQ(system(("mkdir -p '" + m + "/" + d + "'").c_str()), 0);
  }
  // Set with chmod because the mode mkdir gives is cut down by the umask.
  ASSERT_EQ(chmod((m + "/mnt/open").c_str(), 0777), 0);
  // The link leads to a big folder outside the searched places, and the search must not follow it.
  ASSERT_EQ(symlink((m + "/elsewhere/big").c_str(), (m + "/media/big_link").c_str()), 0);
  // The search changes the configured temporary folder for the whole process, so the old one is
  // put back at the end.
  const UnicodeString start_temp = GetConfiguredTempFolder();

  FindBigEnoughHome(u".Vantorell");
  EXPECT_EQ(Utf8Encode(GetChosenHomeFolder()), m + "/data");
  EXPECT_TRUE(test::FileExists(m + "/data/.Vantorell/tmp"));
  EXPECT_EQ(Utf8Encode(GetConfiguredTempFolder()), m + "/data/.Vantorell/tmp");
  for (const char* refused : {"mnt/small", "mnt/USBstick", "mnt/open", "elsewhere/big"}) {
    EXPECT_FALSE(test::FileExists(m + "/" + refused + "/.Vantorell")) << refused;
  }
  // Once per process.
  SetChosenHomeFolder(u"");
  FindBigEnoughHome(u".Vantorell");
  EXPECT_EQ(GetChosenHomeFolder(), u"");
  SetConfiguredTempFolder(start_temp);
}

TEST_F(UserSettingsTest, ExistingWorkFolderEndsTheSearch) {
  const std::string m = dir_ / "mounts";
  // The data folder alone would be chosen, as in the test above; the work folder already present
  // under HOME is what prevents it.
  ASSERT_EQ(system(("mkdir -p '" + m + "/data' '" + (dir_ / "home/.Vantorell") + "'").c_str()), 0);
  FindBigEnoughHome(u".Vantorell");
  EXPECT_EQ(GetChosenHomeFolder(), u"");
}

TEST_F(UserSettingsTest, OffsetOverrideNeedsAThreadSettingsFile) {
  ReadOffsetOverride();  // no file: nothing happens, nothing is opened
  EXPECT_FALSE(test::FileExists(IniPath()));
}

}  // namespace
}  // namespace vantorell
