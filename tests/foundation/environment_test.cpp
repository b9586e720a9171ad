/*
 * Checks the lookup of variables and folders, and text files that report failures through a
 * pending I/O result. GetEnv draws on command-line arguments, folders set by the program, the
 * process environment and a shell hook; the tests change one source after another to show which
 * one wins. These sources belong to the whole process, so the fixture saves the command line and
 * the variables changed through Set and puts them back after each test.
 */
#include "foundation/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "foundation/error_text.h"
#include "foundation/foundation_hooks.h"
#include "foundation/path_utils.h"
#include "foundation/process.h"
#include "foundation/text_file.h"
#include "seams/process_seams.h"
#include "support/temp_dir.h"

namespace vantorell {
namespace {

// Restores the command line, the environment variables and the folders that
// a test changes.
class Environment : public testing::Test {
 protected:
  void SetUp() override {
    // Index 0 is the program itself, which RtlParamCount leaves out, so the loop includes the
    // count.
    for (int i = 0; i <= RtlParamCount(); ++i) argv_.push_back(ParamStr(i));
    InitializeEnvironment();
    // A NAME=value argument of the test run would win over the variables a test sets, so only a
    // program name stays.
    SetCommandLineForTesting({"/usr/bin/prog"});
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value.has_value()) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    SetCommandLineForTesting(argv_);
    FoundationHooks.GetShellEnvironment = nullptr;
    // Comes last, because it takes the temporary folder from TEMP and must find the restored
    // value.
    InitializeEnvironment();
  }
  // Saves only the value from before the first change: LookUpsAndFallBacks unsets TEMP, sets it to
  // /srv/t and unsets it again, and TearDown must still bring back the original. A null value
  // unsets the variable.
  void Set(const std::string& name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
  std::vector<RawByteString> argv_;
};

TEST_F(Environment, LookUpsAndFallBacks) {
  Set("PATH", "/usr/bin:/bin");
  EXPECT_EQ(GetEnv("PATH"), "/usr/bin:/bin");
  // The argument wins over the variable, and case does not matter: path=/x answers for both PATH
  // and Path.
  SetCommandLineForTesting({"/usr/bin/prog", "start", "path=/x"});
  EXPECT_EQ(GetEnv("PATH"), "/x");
  EXPECT_EQ(GetEnvVar("Path"), "/x");
  SetCommandLineForTesting({"/usr/bin/prog", "LONG=" + std::string(300, 'v')});
  EXPECT_EQ(GetEnv("LONG").size(), 255u);

  SetConfiguredTempFolder(u"/var/tmp/vt");
  for (const char* name : {"TEMP", "TMP", "tmp", "temp"}) EXPECT_EQ(GetEnv(name), "/var/tmp/vt");
  EXPECT_EQ(GetTempFolder(), u"/var/tmp/vt");
  SetConfiguredTempFolder(u"");
  Set("TEMP", nullptr);
  Set("TMP", nullptr);
  Set("TMPDIR", nullptr);
  EXPECT_EQ(GetEnv("TEMP"), "/tmp/");
  Set("TEMP", "/srv/t");
  EXPECT_EQ(GetEnv("TEMP"), "/srv/t");

  Set("VANTORELL_TEST_MISSING", nullptr);
  EXPECT_EQ(GetEnv("VANTORELL_TEST_MISSING"), "");
  // The hook returns NAME=value entries separated by carriage returns. The same name gave an empty
  // text just before, so a failed lookup is not remembered.
  FoundationHooks.GetShellEnvironment = [] {
    return RawByteString("A=1\rVANTORELL_TEST_MISSING=from shell\rB=2");
  };
  EXPECT_EQ(GetEnv("VANTORELL_TEST_MISSING"), "from shell");
  Set("TEMP", nullptr);
  EXPECT_EQ(GetEnv("TMP"), "/tmp/");  // never from the shell
}

// Each step adds a source that beats the one before: HOME, VANTORELL_HOME, the chosen folder.
// APPWORKDIR follows the home folder until an argument names it outright.
TEST_F(Environment, HomeAndWorkFolder) {
  Set("HOME", "/home/u");
  Set("VANTORELL_HOME", nullptr);
  EXPECT_EQ(GetEnv("HOME"), "/home/u");
  EXPECT_EQ(GetEnv("APPWORKDIR"), "/home/u/.Vantorell");
  Set("VANTORELL_HOME", "/big/home");
  EXPECT_EQ(GetEnv("HOME"), "/big/home");
  SetChosenHomeFolder(u"/volume2/home");
  EXPECT_EQ(GetEnv("HOME"), "/volume2/home");
  EXPECT_EQ(GetEnv("APPWORKDIR"), "/volume2/home/.Vantorell");
  SetCommandLineForTesting({"/usr/bin/prog", "APPWORKDIR=/w"});
  EXPECT_EQ(GetEnv("APPWORKDIR"), "/w");
}

TEST_F(Environment, TemporaryFolderFromStartUp) {
  Set("TEMP", "/start/tmp");
  // SetUp ran this before TEMP was changed, so a second start is needed to take up the new value.
  InitializeEnvironment();
  EXPECT_EQ(GetConfiguredTempFolder(), u"/start/tmp");
  EXPECT_EQ(GetDefaultTempFolder(), u"/start/tmp");
  SetConfiguredTempFolder(u"/moved");
  EXPECT_EQ(GetDefaultTempFolder(), u"/start/tmp");
}

TEST(SpecialFolders, ExeFolderAndCACertFile) {
  const UnicodeString exe = ExeFolder();
  ASSERT_FALSE(exe.empty());
  EXPECT_TRUE(exe == u"/" || !exe.ends_with(u'/'));
  EXPECT_EQ(Utf8Decode(ProgramPath()), exe + u"/" + ExtractFileNameEx(Utf8Decode(ProgramPath())));

  const UnicodeString beside = JoinWithSeparator(exe, u"cacert.pem", u"/");
  for (const char* installed :
       {"/usr/local/lib/Vantorell/cacert.pem", "/usr/lib/Vantorell/cacert.pem",
        "/var/packages/Vantorell/target/usr/bin/cacert.pem"}) {
    if (test::FileExists(installed)) GTEST_SKIP() << "a CA bundle is installed: " << installed;
  }
  if (test::FileExists(Utf8Encode(beside))) GTEST_SKIP() << "a CA bundle lies beside the tests";
  // No bundle of the product's own: the distribution's bundle where it is
  // there, else the path beside the program; neither remembered.
  const UnicodeString fallback =
      test::FileExists(Utf8Encode(kSystemCACertFile)) ? UnicodeString(kSystemCACertFile) : beside;
  EXPECT_EQ(GetCACertFile(), fallback);
  // A bundle of the product's placed later is found (over the
  // distribution's) and remembered.
  {
    TextFile bundle(Utf8Encode(beside));
    bundle.Rewrite();
    bundle.WriteLn("-----BEGIN CERTIFICATE-----");
    bundle.Close();
  }
  EXPECT_EQ(GetCACertFile(), beside);
  // With the file gone, a new search would end at the system bundle where there is one; the same
  // path again shows that it was remembered.
  std::remove(Utf8Encode(beside).c_str());
  EXPECT_EQ(GetCACertFile(), beside);
}

TEST(TextFiles, ReadWholeFiles) {
  test::TempDir dir;
  struct Case {
    std::string content, want;
  };
  // CR, LF and CRLF each end a line, and each line comes out with LF, even a last one that had no
  // line end: the third row gives x, y, an empty line and z. An empty file has no line at all.
  const Case cases[] = {
      {"a\r\nb\r\n", "a\nb\n"},
      {"\xEF\xBB\xBFtext", "text\n"},
      {"x\ry\n\nz", "x\ny\n\nz\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string path = dir.Write("f.txt", c.content);
    EXPECT_EQ(ReadTextFileToString(Utf8Decode(path)), c.want);
  }
  EXPECT_EQ(ReadTextFileToString(Utf8Decode(dir / "missing.txt")), "");
  EXPECT_EQ(IOResult(), 0);
}

TEST(TextFiles, WritingAndPendingResults) {
  test::TempDir dir;
  TextFile file(dir / "log.txt");
  RewriteUTF8(file);
  ASSERT_TRUE(file.IsOpen());
  file.WriteLn("first \xC3\xA9");
  CloseText(file);
  AppendUTF8(file);
  file.Write("second");
  file.WriteLn();
  CloseTextFile(file);
  EXPECT_EQ(IOResult(), 0);
  EXPECT_EQ(test::ReadFile(dir / "log.txt"), "first \xC3\xA9\nsecond\n");

  TextFile missing(dir / "no/such/folder/x.txt");
  AppendUTF8(missing);
  EXPECT_FALSE(missing.IsOpen());
  EXPECT_EQ(IOResult(), 2);  // not found, left pending instead of raised
  // Nothing is raised for a file that is not open: the text is lost and 103 is left pending.
  missing.WriteLn("dropped");
  EXPECT_EQ(IOResult(), 103);
  ClearIOResult();

  TextFile reader(dir / "log.txt");
  reader.Reset();
  RawByteString line;
  ASSERT_TRUE(reader.ReadLn(line));
  EXPECT_EQ(line, "first \xC3\xA9");
  ASSERT_TRUE(reader.ReadLn(line));
  EXPECT_EQ(line, "second");
  EXPECT_TRUE(reader.Eof());
  EXPECT_FALSE(reader.ReadLn(line));
}

}  // namespace
}  // namespace vantorell
