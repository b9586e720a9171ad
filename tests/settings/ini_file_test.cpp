/*
 * Exercises the INI classes and their free helpers against real files in a temporary folder,
 * covering parsing, edits in memory, typed values, saving with backup rotation, failed saves and
 * the repair of damaged text. The fixture replaces the clock and the sleep function, so rules
 * measured in minutes or retry pauses run at once and give exact numbers. Those seams, the rename
 * hook and DebugMode are global state shared by the tests, which is why SetUp and TearDown set and
 * clear them around each one. Object lifetime matters too: a changed TRkIniFile saves when it is
 * destroyed, so several tests use inner blocks or TRkMemIniFile to control when the disk is
 * touched.
 */
#include "settings/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>

#include "foundation/debug_mode.h"
#include "seams/settings_seams.h"
#include "support/temp_dir.h"

namespace vantorell {
namespace {

// Time is counted in days, with the fraction as time of day: 45292.5 is noon on 2024-01-01. The
// value is not reset between tests and only moves forward.
std::atomic<double> g_now{45292.5};
std::atomic<int64_t> g_slept_ms{0};
TDateTime FakeNow() { return g_now.load(); }
// Adds up the requested pauses instead of waiting, so a test can check the total wait of a retry
// loop.
void FakeSleep(uint32_t ms) { g_slept_ms += ms; }
// A day has 1440 minutes, so Advance(30) adds 30 / 1440, about 0.0208 days.
void Advance(double minutes) { g_now = g_now.load() + minutes / 1440.0; }

class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetIniSeamsForTest(FakeNow, FakeSleep, nullptr);
    // The times of the last rotation and repair outlive a single object, so without this reset one
    // test's rotation or repair could suppress the next test's.
    ResetIniMaintenanceTimesForTest();
    g_slept_ms = 0;
    // Far from the zero times, so the first rotation and repair happen.
    Advance(24 * 60);
  }
  void TearDown() override {
    SetIniSeamsForTest(nullptr, nullptr, nullptr);
    // A hook left in place would also run during the saves of later tests.
    SetIniBeforeRenameHookForTest(nullptr);
    DebugMode = false;
  }
  UnicodeString Path(const std::string& name) const { return Utf8Decode(dir_ / name); }
  std::string Read(const std::string& name) const { return test::ReadFile(dir_ / name); }
  bool Exists(const std::string& name) const { return test::FileExists(dir_ / name); }
  // Sorted, because directory_iterator gives entries in no fixed order and the tests compare whole
  // lists.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir_.path()))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  test::TempDir dir_;
};

TEST_F(IniFileTest, ReadingTheFileText) {
  // The text mixes the three line endings on purpose: CR LF, LF and a lone CR each end a line. It
  // also holds a comment that contains an equals sign, a repeated section and blanks around names.
  dir_.Write("a.ini",
             "[Main]\r\n"
             "; note=not a key\n"
             "a=1\n"
             "A=2\r"
             "  b = x  \n"
             "\n"
             "[Main]\n"
             "a=second\n"
             "c=3\n"
             "[ Other ]\n"
             "k==v=\n");
  TRkIniFile ini(Path("a.ini"));
  struct Case {
    const char* section;
    const char* ident;
    const char* value;
  };
  // Names are case-sensitive, and the first of two equal sections answers, so c from the second
  // [Main] is not found. A line is split at its first equals sign: "k==v=" gives the name k and
  // the value "=v=". Outer blanks of the line and those before the sign go, but the one after it
  // stays in " x".
  for (const Case& c : {Case{"Main", "a", "1"}, Case{"Main", "A", "2"}, Case{"Main", "b", " x"},
                        Case{"Main", "c", "(none)"}, Case{"main", "a", "(none)"},
                        Case{"Other", "k", "=v="}, Case{"Main", "; note", "(none)"}}) {
    EXPECT_EQ(ini.ReadString(RawByteString(c.section), c.ident, "(none)"), c.value)
        << c.section << "/" << c.ident;
  }
  EXPECT_FALSE(ini.GetChanged());
  TAnsiStringList sections;
  ini.ReadSections(sections);
  EXPECT_EQ(sections.GetText(), "Main\nMain\nOther\n");
  // Writing keeps both sections of the same name.
  ini.WriteString(RawByteString("Main"), "a", "9");
  TRkSimpleStringList text;
  ini.GetStrings(text);
  // The output is rebuilt from the parsed data: the comment is gone, "[ Other ]" has lost its
  // blanks, and an empty line follows each section even where the source had none. Only the first
  // [Main] receives the new value.
  EXPECT_EQ(text.GetText(),
            "[Main]\na=9\nA=2\nb= x\n\n[Main]\na=second\nc=3\n\n[Other]\nk==v=\n\n");
}

TEST_F(IniFileTest, ChangesInMemory) {
  // The second argument makes the object writeable; a missing file simply gives an empty one.
  TRkMemIniFile ini(Path("missing.ini"), true, false);
  EXPECT_FALSE(ini.GetChanged());
  ini.WriteString(RawByteString("S"), "k", "v");
  EXPECT_TRUE(ini.GetChanged());
  EXPECT_TRUE(ini.ValueExists("S", "k"));
  EXPECT_FALSE(ini.ValueExists("S", "K"));
  EXPECT_FALSE(ini.ValueExists("T", "k"));
  ini.WriteString(RawByteString("S"), "k2", "w");
  ini.WriteString(RawByteString("T"), "x", "1");
  ini.WriteString(RawByteString("Tab"), "x", "1");
  TAnsiStringList names;
  ini.ReadSection("S", names);
  EXPECT_EQ(names.GetText(), "k\nk2\n");
  // The prefix is matched without regard to case, unlike lookups by name, and the list is refilled
  // rather than appended to.
  ini.ReadSectionsStartingWith("t", names);
  EXPECT_EQ(names.GetText(), "T\nTab\n");
  auto values = ini.ReadSectionValues("S");
  // The values come in the reverse of the order ReadSection gives for the same section, so callers
  // must not pair the two by index.
  EXPECT_EQ(values->GetText(), "k2=w\nk=v\n");
  ini.DeleteKey("S", "k");
  EXPECT_FALSE(ini.ValueExists("S", "k"));
  ini.EraseSection("T");
  ini.ReadSections(names);
  EXPECT_EQ(names.GetText(), "S\nTab\n");
  EXPECT_THROW(ini.GetSectionValues(5), SoftException);
  // The index counts the sections that remain: with T erased, S is 0 and Tab is 1, while 5 is out
  // of range and throws.
  EXPECT_EQ(ini.GetSectionValues(1).GetText(), "x=1\n");
  // Unicode forms go through UTF-8.
  ini.WriteString(u"S", u"name", u"caf\u00e9");
  EXPECT_EQ(ini.ReadString(RawByteString("S"), "name", ""), "caf\xc3\xa9");
  EXPECT_EQ(ini.ReadString(u"S", u"name", u""), u"caf\u00e9");
  // The memory object does not write when it goes.
}

TEST_F(IniFileTest, UnchangedWriteLeavesTheObjectUnchanged) {
  dir_.Write("a.ini", "[Main]\nk=v\n");
  TRkIniFile ini(Path("a.ini"));
  // Storing an equal value does not mark the object as changed, which spares a save and a backup
  // rotation on destruction.
  ini.WriteString(RawByteString("Main"), "k", "v");
  EXPECT_FALSE(ini.GetChanged());
}

TEST_F(IniFileTest, TypedValues) {
  dir_.Write("a.ini",
             "[T]\nhex=0x1F\nbig=4294967295\nneg=-1\nbad=12a\nhuge=99999999999999999999\n");
  TRkMemIniFile ini(Path("a.ini"), false, false);
  // Integers are 32-bit. 0x1F is 31, and 4294967295 is 0xFFFFFFFF, which wraps to -1 just as the
  // text "-1" reads. Text with trailing characters, such as "12a", or a number too large to
  // convert gives the default instead of a partial result.
  EXPECT_EQ(ini.ReadInteger("T", "hex", 7), 31);
  EXPECT_EQ(ini.ReadInteger("T", "big", 7), -1);
  EXPECT_EQ(ini.ReadInteger("T", "neg", 7), -1);
  EXPECT_EQ(ini.ReadInteger("T", "bad", 7), 7);
  EXPECT_EQ(ini.ReadInteger("T", "huge", 7), 7);
  EXPECT_EQ(ini.ReadInteger("T", "missing", 7), 7);
  // A boolean is read as a number, so 31 counts as true.
  EXPECT_TRUE(ini.ReadBool("T", "hex", false));
  EXPECT_TRUE(ini.ReadBool("T", "missing", true));
  ini.WriteBool("T", "b", false);
  EXPECT_FALSE(ini.ReadBool("T", "b", true));
  TMemoryStream in;
  // The length is passed explicitly because the data starts with a zero byte, which would end a C
  // string. The position is then set back to 0 so that writing starts at the first byte.
  in.WriteBuffer("\x00\xff\x10", 3);
  in.SetPosition(0);
  ini.WriteBinaryStream("T", "bin", in);
  EXPECT_EQ(ini.ReadString(RawByteString("T"), "bin", ""), "00FF10");
  TMemoryStream out;
  EXPECT_EQ(ini.ReadBinaryStream("T", "bin", out), 3);
  EXPECT_EQ(out.DataString(), RawByteString("\x00\xff\x10", 3));
  const TDateTime when = 45292.75;  // 2024-01-01 18:00
  ini.WriteDateTime("T", "when", when);
  EXPECT_EQ(ini.ReadString(RawByteString("T"), "when", ""), "2024-01-01 18:00:00");
  EXPECT_DOUBLE_EQ(ini.ReadDateTime("T", "when", 0), when);
  ini.WriteFloat("T", "f", 2.5);
  EXPECT_DOUBLE_EQ(ini.ReadFloat("T", "f", 0), 2.5);
  EXPECT_DOUBLE_EQ(ini.ReadFloat("T", "bad", 1.5), 1.5);
  // A read-only object takes the changes in memory and is never changed.
  EXPECT_FALSE(ini.GetChanged());
  ini.UpdateFile();
  EXPECT_EQ(Read("a.ini").find("bin"), std::string::npos);
}

TEST_F(IniFileTest, QuestionMarksInTheName) {
  // Outside debug mode a question mark in the name becomes an x; in debug mode the constructor
  // throws instead.
  TRkMemIniFile ini(Path("a?b.ini"), true, false);
  EXPECT_EQ(Utf8Encode(ini.GetFileName()), dir_ / "axb.ini");
  DebugMode = true;
  EXPECT_THROW(TRkMemIniFile(Path("a?b.ini"), true, false), SoftException);
}

TEST_F(IniFileTest, LoadsTheNewestBackupWhenTheFileIsMissing) {
  dir_.Write("a.ini.bak4", "[S]\nfrom=bak4\n");
  dir_.Write("a.ini.bak2", "[S]\nfrom=bak2\n");
  dir_.Write("a.ini.bak3", "[S]\nfrom=bak3\n");
  // bak3 is written after bak2, yet bak2 is expected, so the number in the name decides and not
  // the order of writing. Loading from a backup must not recreate a.ini, or the next check would
  // still see bak2.
  EXPECT_EQ(TRkIniFile(Path("a.ini")).ReadString(RawByteString("S"), "from", ""), "bak2");
  dir_.Write("a.ini.bak", "[S]\nfrom=bak\n");
  EXPECT_EQ(TRkIniFile(Path("a.ini")).ReadString(RawByteString("S"), "from", ""), "bak");
  dir_.Write("a.ini", "[S]\nfrom=file\n");
  EXPECT_EQ(TRkIniFile(Path("a.ini")).ReadString(RawByteString("S"), "from", ""), "file");
}

TEST_F(IniFileTest, SavingThroughATemporaryFileWithBackups) {
  const std::string f = "sub/folder/a.ini";
  // Static, so that the lambda can use it without a capture.
  static std::string seen_temp;
  SetIniBeforeRenameHookForTest([](const UnicodeString& t) { seen_temp = Utf8Encode(t); });
  {
    TRkIniFile ini(Path(f));
    ini.WriteString(RawByteString("Main"), "v", "1");
  }  // saved when freed; the folder is created first
  EXPECT_EQ(Read(f), "[Main]\nv=1\n\n");
  // The temporary name is the target's full path plus digits and a suffix. Being in the same
  // folder keeps the rename within one file system.
  EXPECT_TRUE(std::regex_match(seen_temp, std::regex(".*/a\\.ini\\.[0-9]+\\.\\$\\$\\$")))
      << seen_temp;
  EXPECT_FALSE(test::FileExists(seen_temp));
  struct stat st;
  ASSERT_EQ(stat((dir_ / f).c_str(), &st), 0);
  // The mask drops the file type bits; only the owner may read or write the saved file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto save = [&](const char* value) {
    TRkIniFile ini(Path(f));
    ini.WriteString(RawByteString("Main"), "v", value);
    ini.UpdateFile();
    // The explicit save clears the changed state, so the destructor does not save again and rotate
    // the backups a second time.
    EXPECT_FALSE(ini.GetChanged());
  };
  // Each save moves the current file to .bak, and the old .bak goes to .bak2 only if a minute has
  // passed since the last rotation. Saving 2 counts as a rotation although nothing could move, so
  // half a minute later saving 3 drops v=1. Two minutes on, saving 4 moves v=2 to .bak2 and v=3 to
  // .bak.
  Advance(2);
  save("2");  // first rotation: no .bak yet
  EXPECT_EQ(Read(f + ".bak"), "[Main]\nv=1\n\n");
  EXPECT_FALSE(Exists(f + ".bak2"));
  Advance(0.5);
  save("3");  // within the minute: .bak2 left alone
  EXPECT_EQ(Read(f + ".bak"), "[Main]\nv=2\n\n");
  EXPECT_FALSE(Exists(f + ".bak2"));
  Advance(2);
  save("4");
  EXPECT_EQ(Read(f + ".bak"), "[Main]\nv=3\n\n");
  EXPECT_EQ(Read(f + ".bak2"), "[Main]\nv=2\n\n");
  EXPECT_EQ(Read(f), "[Main]\nv=4\n\n");
  std::vector<std::string> files;
  for (auto& e : std::filesystem::directory_iterator(dir_ / "sub/folder"))
    files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"a.ini", "a.ini.bak", "a.ini.bak2"}));
}

TEST_F(IniFileTest, RotationKeepsAMuchLargerOlderBackup) {
  dir_.Write("a.ini.bak2", std::string(5000, 'x'));
  dir_.Write("a.ini.bak", std::string(100, 'y'));
  // A .bak of 100 bytes must not push out a .bak2 of 5000, as the file may have lost its contents;
  // the small one is deleted. Later 4500 bytes are close enough to replace the 5000.
  EXPECT_TRUE(RotateBackups(Path("a.ini")));
  EXPECT_FALSE(Exists("a.ini.bak"));
  EXPECT_EQ(Read("a.ini.bak2").size(), 5000u);
  // Within the minute the new .bak just goes.
  dir_.Write("a.ini.bak", "z");
  EXPECT_TRUE(RotateBackups(Path("a.ini")));
  EXPECT_FALSE(Exists("a.ini.bak"));
  Advance(1.5);
  dir_.Write("a.ini.bak", std::string(4500, 'z'));
  EXPECT_TRUE(RotateBackups(Path("a.ini")));
  EXPECT_EQ(Read("a.ini.bak2"), std::string(4500, 'z'));
}

TEST_F(IniFileTest, CrashBetweenWriteAndRenameLeavesThePreviousFile) {
  dir_.Write("a.ini", "[Main]\nv=old\n");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child ends just before the rename, as in a crash. _exit skips destructors, so the child
    // neither saves again nor removes the folder it shares with the parent. Exit code 1 would mean
    // that the save returned without reaching the hook.
    SetIniBeforeRenameHookForTest([](const UnicodeString&) { _exit(0); });
    TRkIniFile ini(Path("a.ini"));
    ini.WriteString(RawByteString("Main"), "v", "new");
    ini.UpdateFile();
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read("a.ini"), "[Main]\nv=old\n");
  TRkIniFile ini(Path("a.ini"));
  EXPECT_EQ(ini.ReadString(RawByteString("Main"), "v", ""), "old");
}

TEST_F(IniFileTest, RenameThatKeepsFailingLeavesTheTextAsBak3) {
  // A regular file cannot be renamed over a directory, so this blocks the save.
  ASSERT_EQ(mkdir((dir_ / "a.ini").c_str(), 0700), 0);
  dir_.Write("a.ini/blocker", "");
  TRkIniFile ini(Path("a.ini"));
  ini.WriteString(RawByteString("Main"), "v", "kept");
  try {
    ini.UpdateFile();
    FAIL() << "no exception";
  } catch (const SoftException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot rename ", 0), 0u) << e.what();
  }
  // That is 4750 ms in all, which fits 20 attempts with a pause between each two.
  EXPECT_EQ(g_slept_ms.load(), 19 * 250);
  EXPECT_TRUE(ini.GetChanged());
  EXPECT_EQ(Read("a.ini.bak3"), "[Main]\nv=kept\n\n");
  EXPECT_EQ(Files(), (std::vector<std::string>{"a.ini", "a.ini.bak3"}));
  // The object is still changed and will save again when destroyed, so the obstacle has to go
  // first.
  ASSERT_EQ(unlink((dir_ / "a.ini/blocker").c_str()), 0);
  ASSERT_EQ(rmdir((dir_ / "a.ini").c_str()), 0);
}

TEST_F(IniFileTest, FailedSaveLeavesTheOldTextUnderItsName) {
  // The temporary file goes before it can be renamed, so every attempt
  // fails after the old file was moved aside: it is put back.
  dir_.Write("a.ini", "[Main]\nv=old\n");
  SetIniBeforeRenameHookForTest([](const UnicodeString& t) { unlink(Utf8Encode(t).c_str()); });
  // The in-memory class is used because its destructor does not try the failing save once more.
  TRkMemIniFile ini(Path("a.ini"), true, false);
  ini.WriteString(RawByteString("Main"), "v", "new");
  EXPECT_THROW(ini.UpdateFile(), SoftException);
  EXPECT_TRUE(ini.GetChanged());
  EXPECT_EQ(Read("a.ini"), "[Main]\nv=old\n");
  EXPECT_EQ(Files(), (std::vector<std::string>{"a.ini", "a.ini.bak4"}));
}

TEST_F(IniFileTest, NotWriteableInDebugModeComplains) {
  TRkMemIniFile ini(Path("a.ini"), false, false);
  // SetStrings marks even a read-only object as changed, unlike the single writes in TypedValues.
  // UpdateFile then skips the save quietly, or throws in debug mode.
  ini.SetStrings(*std::make_unique<TRkSimpleStringList>());  // marks it changed
  EXPECT_TRUE(ini.GetChanged());
  ini.UpdateFile();
  DebugMode = true;
  EXPECT_THROW(ini.UpdateFile(), SoftException);
  EXPECT_FALSE(Exists("a.ini"));
}

struct CleanupCase {
  const char* name;
  std::vector<std::string> in;
  std::vector<std::string> out;
  std::string message;  // "F" stands for the file name
};

TEST_F(IniFileTest, CleanupOfLines) {
  // A [Main] line is put in front when a key comes before the first section, and it is not
  // counted. In the first case "x" and "[a]b]" go, which makes 2. In the last case 8 of 12 lines
  // go: a blank after the closing bracket spoils "[x] ", while one before the bracket in " [t]"
  // does not, and "=v" stays despite its empty name.
  const std::vector<CleanupCase> cases = {
      {"removed lines",
       {"x", "[a]b]", "k=v", "[S]"},
       {"[Main]", "k=v", "[S]"},
       "Minor configuration file maintenance was done in F\r\nand 2 invalid lines have been "
       "removed."},
      {"keys without a section",
       {"a=1", "b=2"},
       {"[Main]", "a=1", "b=2"},
       "Minor configuration file maintenance was performed in F"},
      {"empty lines stay, a blank goes",
       {"[A]", "a=1", "", "[B]", " ", "b=2"},
       {"[A]", "a=1", "", "[B]", "b=2"},
       "Minor configuration file maintenance was done in F\r\nand 1 invalid lines have been "
       "removed."},
      {"clean file", {"[A]", "a=1", "", "[B]"}, {"[A]", "a=1", "", "[B]"}, ""},
      {"bad section lines",
       {"[]", "[a[b]", "[ok]", "; comment", "[x] ", "[ ]", "[\x13\t]", "k=v", " [key=v", " [t]",
        " = ", "=v"},
       {"[ok]", "k=v", " [t]", "=v"},
       "Minor configuration file maintenance was done in F\r\nand 8 invalid lines have been "
       "removed."},
  };
  for (const CleanupCase& c : cases) {
    TRkSimpleStringList lines;
    for (const auto& l : c.in) lines.Add(l);
    // Starts non-empty to show that a clean file clears the message.
    RawByteString message = "previous";
    CleanupIniLines(u"F", message, lines);
    std::vector<std::string> out;
    for (int32_t i = 0; i < lines.GetCount(); ++i) out.push_back(lines.Get(i));
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
  }
}

TEST_F(IniFileTest, DamagedFileIsRepairedOnDiskAtMostOnceAnHour) {
  dir_.Write("a.ini", "k=v\n!\n");
  {
    TRkIniFile ini(Path("a.ini"));
    EXPECT_EQ(ini.ReadString(RawByteString("Main"), "k", ""), "v");
    EXPECT_FALSE(ini.GetChanged());
  }
  // The repaired lines are written as they stand, without the empty line a normal save puts after
  // a section, and the damaged text is kept as .bak.
  EXPECT_EQ(Read("a.ini"), "[Main]\nk=v\n");
  EXPECT_EQ(Read("a.ini.bak"), "k=v\n!\n");
  EXPECT_EQ(Files(), (std::vector<std::string>{"a.ini", "a.ini.bak"}));

  Advance(30);
  dir_.Write("b.ini", "k=v\n");
  { TRkIniFile ini(Path("b.ini")); }
  EXPECT_EQ(Read("b.ini"), "k=v\n") << "within the hour";
  // Now 61 minutes after the repair of a.ini. The hour is shared by all files, which is why b.ini
  // had to wait at 30 minutes.
  Advance(31);
  { TRkIniFile ini(Path("b.ini")); }
  EXPECT_EQ(Read("b.ini"), "[Main]\nk=v\n");
}

}  // namespace
}  // namespace vantorell
