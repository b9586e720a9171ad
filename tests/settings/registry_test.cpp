/*
 * Exercises TRegistry, which offers the Windows registry interface on top of one XML settings
 * file, and the two string helpers built for single reads and writes. An object loads the whole
 * tree when it is constructed, works on that private copy, and writes it back on CloseKey or
 * destruction. The tests therefore close or destroy one object before checking the file or opening
 * another. The file name is a global setting, which the fixture points into a temporary folder
 * before any object is made.
 */
#include "settings/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/temp_dir.h"

namespace vantorell {
namespace {

using test::FileExists;
using test::ReadFile;
using test::TempDir;

// Points the registry at a fresh settings file for one test.
class RegistryTest : public ::testing::Test {
 protected:
  // The file itself is not created here; a missing file loads as an empty tree.
  void SetUp() override {
    file_ = dir_ / "VantorellRemoteService.xml";
    SetXmlRegistryFileName(file_);
  }
  void TearDown() override { SetXmlRegistryFileName(""); }

  // Opens HKEY_LOCAL_MACHINE\Software\Vantorell (created when missing).
  std::unique_ptr<TRegistry> Open() {
    auto reg = std::make_unique<TRegistry>();
    reg->SetRootKey(HKEY_LOCAL_MACHINE);
    // An EXPECT rather than an ASSERT, because the fatal form returns without a value and only
    // compiles in void functions.
    EXPECT_TRUE(reg->OpenKey("Software\\Vantorell", true));
    return reg;
  }

  TempDir dir_;
  std::string file_;
};

TEST_F(RegistryTest, OpenKeyCreatesKeysButWritesOnlyOnClose) {
  TRegistry reg;
  EXPECT_EQ(reg.GetRootKey(), HKEY_CURRENT_USER);
  // Connecting to another machine reports success, and the calls after it still work on the local
  // file.
  EXPECT_TRUE(reg.RegistryConnect("\\\\elsewhere"));
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  EXPECT_FALSE(reg.KeyExists("Software\\Vantorell"));
  ASSERT_TRUE(reg.OpenKey("Software\\Vantorell", true));
  reg.WriteInteger("SFTPPort", 8937);
  // The new keys and the value exist only in memory until CloseKey.
  EXPECT_FALSE(FileExists(file_));
  reg.CloseKey();
  ASSERT_TRUE(FileExists(file_));
  const std::string text = ReadFile(file_);
  // The root key is the outermost Key element, and each part of the path is nested inside the one
  // before. Type 1 marks an integer, stored as decimal text.
  for (const char* part :
       {"<XMLReg>", "<Key Name=\"HKEY_LOCAL_MACHINE\">", "<Key Name=\"Software\">",
        "<Key Name=\"Vantorell\">", "<Value Name=\"SFTPPort\" Type=\"1\">8937</Value>"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  EXPECT_FALSE(reg.ValueExists("SFTPPort")) << "no key is open after CloseKey";
}

TEST_F(RegistryTest, ValuesRoundTripThroughTheFile) {
  // Covers UTF-8 sequences of two, three and four bytes. The literal is split before the "e"
  // because that letter is a hex digit and would otherwise become part of the escape \x9F.
  const std::string non_ascii =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x82\xAC \xF0\x9F\x98\x80";
  const unsigned char blob[] = {0x00, 0x0A, 0xFF, 0x7F};
  {
    auto reg = Open();
    reg->WriteString("Text", non_ascii);
    reg->WriteInteger("Minus", -1);
    reg->WriteInteger("Max", 2147483647);
    reg->WriteBool("Flag", true);
    reg->WriteBinaryData("Blob", blob, 4);
    reg->WriteFloat("Float", 3.25);
    reg->WriteDateTime("When", 45000.75);
    reg->WriteExpandString("Expand", "%APPWORKDIR%/x");
    reg->CloseKey();
  }
  // The -1 is stored as its unsigned 32-bit form and must come back as -1.
  EXPECT_NE(ReadFile(file_).find(">4294967295<"), std::string::npos);
  EXPECT_NE(ReadFile(file_).find(">000AFF7F<"), std::string::npos);
  auto reg = Open();
  // Value names are found without regard to case: "text" reads "Text".
  EXPECT_EQ(reg->ReadString("text"), non_ascii);
  EXPECT_EQ(reg->ReadInteger("Minus"), -1);
  EXPECT_EQ(reg->ReadInteger("Max"), 2147483647);
  EXPECT_TRUE(reg->ReadBool("Flag"));
  unsigned char out[8] = {};
  EXPECT_EQ(reg->ReadBinaryData("Blob", out, sizeof out), 4);
  EXPECT_EQ(0, memcmp(out, blob, 4));
  unsigned char small[2] = {};
  // A caller can compare the result with its buffer size to notice that data was cut off.
  EXPECT_EQ(reg->ReadBinaryData("Blob", small, 2), 4) << "reports the full size, copies 2";
  EXPECT_EQ(small[1], 0x0A);
  EXPECT_EQ(reg->ReadFloat("Float"), 3.25);
  // The date is the whole part of 45000.75 and the time is the fraction, 0.75, which is 18:00.
  EXPECT_EQ(reg->ReadDate("When"), 45000.0);
  EXPECT_EQ(reg->ReadTime("When"), 0.75);
  // The variable is returned as written, not expanded.
  EXPECT_EQ(reg->ReadString("Expand"), "%APPWORKDIR%/x");
  EXPECT_EQ(reg->GetDataType("Blob"), rdBinary);
  // The size is in bytes without a terminator: 16 here, although the text has only 9 characters.
  EXPECT_EQ(reg->GetDataSize("Text"), int32_t(non_ascii.size()));
  EXPECT_EQ(reg->GetDataSize("Missing"), -1);
  EXPECT_EQ(reg->GetDataType("Missing"), rdUnknown);
}

TEST_F(RegistryTest, ErrorsCarryTheValueName) {
  // Written by hand to get entries the write methods would not produce, such as the unknown type
  // 9.
  dir_.Write("VantorellRemoteService.xml",
             "<XMLReg><Key Name=\"HKEY_LOCAL_MACHINE\"><Key Name=\"Software\">"
             "<Key Name=\"Vantorell\">"
             "<Value Name=\"Str\" Type=\"2\">abc</Value>"
             "<Value Name=\"Num\" Type=\"1\">5</Value>"
             "<Value Name=\"Bin\" Type=\"3\">00</Value>"
             "<Value Name=\"Odd\" Type=\"9\">1</Value>"
             "<Value Name=\"Bare\" Type=\"2\"></Value>"
             "</Key></Key></Key></XMLReg>");
  auto reg = Open();
  struct Case {
    std::function<void()> call;
    const char* message;
  };
  // A value that is missing or has an unknown type fails to give data, while a known type that
  // does not fit is reported as an invalid type. The type is checked before the buffer is used, so
  // a null buffer is fine for "Str". The last case closes the key of the shared object, so new
  // cases belong before it.
  const Case cases[] = {
      {[&] { reg->ReadInteger("Missing"); }, "Failed to get data for value \"Missing\""},
      {[&] { reg->ReadInteger("Str"); }, "Invalid registry data type: \"Str\""},
      {[&] { reg->ReadInteger("Odd"); }, "Failed to get data for value \"Odd\""},
      {[&] { reg->ReadString("Num"); }, "Invalid registry data type: \"Num\""},
      {[&] { reg->ReadString("Bin"); }, "Invalid registry data type: \"Bin\""},
      {[&] { reg->ReadBinaryData("Str", nullptr, 0); }, "Invalid registry data type: \"Str\""},
      {[&] {
         reg->CloseKey();
         reg->WriteString("Bare", "x");
       },
       "Failed to set data for value \"Bare\""},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      // Not fatal, so the remaining cases still run.
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const ERegistryException& e) {
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_STREQ(e.ClassName(), "ERegistryException");
    }
  }
  // Missing or unreadable strings read as empty.
  EXPECT_EQ(reg->ReadString("Missing"), "");
  EXPECT_EQ(reg->ReadString("Odd"), "");
  EXPECT_EQ(reg->ReadString("Bare"), "");
  reg->CloseKey();
  try {
    reg->WriteInteger("NoKey", 1);
    ADD_FAILURE() << "write without an open key";
  } catch (const ERegistryException& e) {
    EXPECT_EQ(e.Message(), "Failed to set data for value \"NoKey\"");
  }
}

TEST_F(RegistryTest, EmptyStringRemovesTheValue) {
  {
    auto reg = Open();
    reg->WriteString("Logfile", "/var/log/x");
    reg->CloseKey();
  }
  auto reg = Open();
  ASSERT_TRUE(reg->ValueExists("Logfile"));
  reg->WriteString("Logfile", "");
  // The removal shows at once in memory, and the file follows on CloseKey.
  EXPECT_FALSE(reg->ValueExists("Logfile"));
  EXPECT_EQ(reg->ReadString("Logfile"), "");
  reg->CloseKey();
  EXPECT_EQ(ReadFile(file_).find("Logfile"), std::string::npos);
}

TEST_F(RegistryTest, RootKeyNames) {
  // A root without a known name is called Key plus its value as a signed 32-bit number. 0x12345678
  // gives 305419896, while 0x90000000 is 2415919104, and less 4294967296 that makes -1879048192.
  const std::pair<uint32_t, const char*> cases[] = {
      {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"},
      {HKEY_CURRENT_USER, "HKEY_CURRENT_USER"},
      {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"},
      {HKEY_USERS, "HKEY_USERS"},
      {HKEY_PERFORMANCE_DATA, "HKEY_PERFORMANCE_DATA"},
      {HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG"},
      {HKEY_DYN_DATA, "HKEY_DYN_DATA"},
      {0x12345678u, "Key305419896"},
      {0x90000000u, "Key-1879048192"},
  };
  for (const auto& [root, name] : cases) {
    EXPECT_EQ(RootKeyName(root), name);
    {
      TRegistry reg;
      reg.SetRootKey(root);
      ASSERT_TRUE(reg.OpenKey("K", true));
      reg.CloseKey();
    }
    EXPECT_NE(ReadFile(file_).find(std::string("<Key Name=\"") + name + "\">"), std::string::npos)
        << name;
  }
}

TEST_F(RegistryTest, KeysAreRelativeToTheOpenKeyAndFailedOpenKeepsIt) {
  TRegistry reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey("Software", true));
  // Opening read-only does not create a missing key, so the next call has to ask for it.
  EXPECT_FALSE(reg.OpenKeyReadOnly("Vantorell"));
  ASSERT_TRUE(reg.OpenKey("Vantorell", true));
  EXPECT_EQ(reg.GetCurrentPath(), "HKEY_LOCAL_MACHINE/Software/Vantorell/");
  // A failed open leaves the current key open, so the calls below still work inside Vantorell.
  EXPECT_FALSE(reg.OpenKey("Nope", false));
  EXPECT_EQ(reg.GetCurrentPath(), "HKEY_LOCAL_MACHINE/Software/Vantorell/");
  // CreateKey adds a subkey without moving into it; both end up side by side.
  reg.CreateKey("Sub1");
  reg.CreateKey("Sub2");
  reg.WriteInteger("N", 1);
  EXPECT_EQ(reg.GetKeyNames(), (std::vector<std::string>{"Sub1", "Sub2"}));
  EXPECT_EQ(reg.GetValueNames(), std::vector<std::string>{"N"});
  TRegKeyInfo info;
  ASSERT_TRUE(reg.GetKeyInfo(info));
  EXPECT_EQ(info.NumSubKeys, 2);
  EXPECT_EQ(info.NumValues, 1);
  // The longest subkey name, "Sub1", has 4 characters, and the integer N takes 4 bytes of data.
  EXPECT_EQ(info.MaxSubKeyLen, 4);
  EXPECT_EQ(info.MaxDataLen, 4);
  EXPECT_TRUE(reg.HasSubKeys());
  EXPECT_TRUE(reg.DeleteKey("Sub1"));
  EXPECT_EQ(reg.GetKeyNames(), std::vector<std::string>{"Sub2"});
  EXPECT_FALSE(reg.LoadKey("x", "y"));
  EXPECT_FALSE(reg.SaveKey("x", "y"));
}

TEST_F(RegistryTest, EachObjectHasItsOwnCopyAndTheLastWriterWins) {
  auto a = Open();
  auto b = Open();
  a->WriteString("Who", "a");
  a->CloseKey();
  EXPECT_FALSE(b->ValueExists("Who"));
  b->WriteString("Other", "b");
  // b loaded its tree before a saved, so it has no "Who". Closing b writes its whole copy and not
  // just its own change, which removes what a had stored.
  b->CloseKey();
  auto c = Open();
  EXPECT_FALSE(c->ValueExists("Who"));
  EXPECT_EQ(c->ReadString("Other"), "b");
}

TEST_F(RegistryTest, DestroyingTheObjectSavesPendingChanges) {
  {
    auto reg = Open();
    // There is no CloseKey here; leaving the block destroys the object, and that saves.
    reg->WriteString("Pending", "yes");
  }
  auto reg = Open();
  EXPECT_EQ(reg->ReadString("Pending"), "yes");
}

TEST_F(RegistryTest, RegistryStyleStringAccess) {
  // A missing key or value reads as empty text instead of throwing. The differing case of SOFTWARE
  // and Software below shows that key names ignore case as well.
  EXPECT_EQ(ReadXmlRegistryString(HKEY_CURRENT_USER, "SOFTWARE\\Vantorell", "KnownUserSIDs"), "");
  EXPECT_TRUE(
      WriteXmlRegistryString(HKEY_CURRENT_USER, "Software\\Vantorell", "KnownUserSIDs", "a,b"));
  EXPECT_EQ(ReadXmlRegistryString(HKEY_CURRENT_USER, "SOFTWARE\\Vantorell", "knownusersids"),
            "a,b");
  EXPECT_TRUE(
      WriteXmlRegistryString(HKEY_CURRENT_USER, "Software\\Vantorell", "KnownUserSIDs", ""));
  EXPECT_EQ(ReadXmlRegistryString(HKEY_CURRENT_USER, "SOFTWARE\\Vantorell", "KnownUserSIDs"), "");
  // A value of another type and an unusable file read as "".
  {
    auto reg = std::make_unique<TRegistry>();
    // No root is set because HKEY_CURRENT_USER is the default. The block must end before the read
    // below, since the value reaches the file only when this object goes.
    ASSERT_TRUE(reg->OpenKey("Software\\Vantorell", true));
    reg->WriteInteger("Num", 1);
  }
  EXPECT_EQ(ReadXmlRegistryString(HKEY_CURRENT_USER, "Software\\Vantorell", "Num"), "");
  std::filesystem::remove(file_);
  // A directory under the settings file's name cannot be opened as a file. The helpers turn that
  // into "" or false, while the constructor itself throws.
  std::filesystem::create_directory(file_);
  EXPECT_EQ(ReadXmlRegistryString(HKEY_CURRENT_USER, "Software\\Vantorell", "Num"), "");
  EXPECT_FALSE(WriteXmlRegistryString(HKEY_CURRENT_USER, "Software\\Vantorell", "Num", "x"));
  EXPECT_THROW(TRegistry reg, EFOpenError);
}

}  // namespace
}  // namespace vantorell
