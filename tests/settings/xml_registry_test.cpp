/*
 * Checks TXmlRegistry on real files: what it reads from handwritten XML, what Flush writes, and
 * what stays on disk when a load or save goes wrong. A typical test puts a file in a TempDir,
 * opens it, picks a root with SetRootKey and opens a key with SetKey before touching values,
 * because value calls need an open key. Results are read back through the same registry, through a
 * second one on the same path, or from the file itself. Tests that switch AutoFlush off decide
 * when saving happens. Crashes, size limits and missing rights are played out in forked children,
 * which report through their exit codes.
 */
#include "settings/xml_registry.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "foundation/exceptions.h"
#include "support/temp_dir.h"

namespace vantorell {
namespace {

using test::FileExists;
using test::ReadFile;
using test::TempDir;

// Builds expected data with the class's own HexToBuf, so it is only as right as that method;
// HexAndDWordConversions checks it on its own. "78563412" becomes the four bytes 78 56 34 12.
std::string Bytes(const std::string& hex) {
  std::string out;
  TXmlRegistry::HexToBuf(hex, out);
  return out;
}

// A settings file with one key "Software\Vantorell" under HKEY_LOCAL_MACHINE
// holding the given value elements.
std::string FileWithValues(const std::string& values,
                           const std::string& decl = "<?xml version=\"1.0\"?>") {
  // The middle key is stored as "software" while the tests open "Software", so they also depend on
  // key names matching without case.
  return decl + "\n<XMLReg><Key Name=\"HKEY_LOCAL_MACHINE\"><Key Name=\"software\">" +
         "<Key Name=\"Vantorell\">" + values + "</Key></Key></Key></XMLReg>\n";
}

TEST(XmlRegistryFile, MissingFileWritesTheExpectedLayoutOnFlush) {
  TempDir dir;
  const std::string file = dir / "settings.xml";
  TXmlRegistry reg(file);
  // With AutoFlush on, a change would reach the disk by itself and the check that no file exists
  // before Flush would fail.
  reg.AutoFlush = false;
  EXPECT_EQ(reg.GetRootKey(), "HKEY_CURRENT_USER/");
  reg.SetRootKey("HKEY_LOCAL_MACHINE");
  ASSERT_TRUE(reg.SetKey("Software\\Vantorell", true));
  // Paths go in with backslashes and come back with forward slashes and one at the end, the root
  // key included.
  EXPECT_EQ(reg.GetCurrentKey(), "HKEY_LOCAL_MACHINE/Software/Vantorell/");
  // These characters need escaping in XML, so the text survives only if the writer escapes it.
  const std::string text = "a<b>&\"c\"";
  ASSERT_TRUE(reg.SetValueData("Greeting", kXmlRegString, text.data(), int(text.size())));
  EXPECT_FALSE(FileExists(file)) << "nothing is written before Flush";
  reg.Flush();
  EXPECT_FALSE(reg.GetDirty());

  // Reads the file with pugixml directly, so an error that the registry makes alike in writing and
  // reading would still show.
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(file.c_str()));
  const std::string saved = ReadFile(file);
  // rfind with start position 0 can match only at the very beginning, so this is a test for a
  // prefix.
  EXPECT_EQ(saved.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u) << saved;
  pugi::xml_node root = doc.document_element();
  EXPECT_STREQ(root.name(), "XMLReg");
  pugi::xml_node k1 = root.child("Key");
  EXPECT_STREQ(k1.attribute("Name").value(), "HKEY_LOCAL_MACHINE");
  pugi::xml_node k2 = k1.child("Key");
  EXPECT_STREQ(k2.attribute("Name").value(), "Software");
  pugi::xml_node k3 = k2.child("Key");
  EXPECT_STREQ(k3.attribute("Name").value(), "Vantorell");
  pugi::xml_node v = k3.child("Value");
  EXPECT_STREQ(v.attribute("Name").value(), "Greeting");
  EXPECT_STREQ(v.attribute("Type").value(), "2");
  EXPECT_EQ(std::string(v.child_value()), text);

  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // A file that did not exist before is created for its owner only, even though this value is
  // plain text.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(XmlRegistryFile, AFileHoldingStoredPasswordsIsSavedForItsOwnerOnly) {
  // A file others may read keeps its mode, unless it holds a password in the
  // stored form: that is only obscured, so the file becomes 0600.
  const std::string stored = "XAMGUabcdefghijklmnopqrstuvwxyz0123";
  struct Case {
    const char* name;
    std::string value;
    mode_t before, after;
  };
  // The 0640 row shows that group access alone is enough to have the mode tightened; the last row
  // shows that 0600 is left as it is.
  const Case cases[] = {{"plain text", "hello", 0644, 0644},
                        {"stored password", stored, 0644, 0600},
                        {"stored password, group only", stored, 0640, 0600},
                        {"stored password, private already", stored, 0600, 0600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.Write("s.xml", FileWithValues(""));
    // chmod sets the exact starting mode; the mode a new file gets would depend on the umask.
    ASSERT_EQ(chmod(file.c_str(), c.before), 0);
    TXmlRegistry reg(file);
    reg.AutoFlush = false;
    reg.SetRootKey("HKEY_LOCAL_MACHINE");
    ASSERT_TRUE(reg.SetKey("Software\\Vantorell", false));
    // The value name is the same in all four cases, so the form of the value alone decides between
    // keeping 0644 and going to 0600.
    ASSERT_TRUE(reg.SetValueData("SFTPPassword0", kXmlRegString, c.value.data(),
                                 static_cast<int>(c.value.size())));
    reg.Flush();
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.after);
  }
}

TEST(XmlRegistryFile, ReadsEachTypeAsStored) {
  struct Case {
    const char* type_attr;
    const char* text;
    bool readable;
    int type;
    std::string data;
  };
  // Type 1 text is read as a signed 64-bit number and its low 32 bits are kept, lowest byte first:
  // 305419896 is 0x12345678 and gives 78 56 34 12. The largest 64-bit number therefore gives
  // FFFFFFFF, while one beyond the range, or text with trailing letters, gives 0. In type 3 a bad
  // pair becomes a zero byte and an odd last digit is dropped. A type that is no number counts as
  // 0, but 7 and -1 make the value unreadable.
  const Case cases[] = {
      {"1", "4294967295", true, 1, Bytes("FFFFFFFF")},
      {"1", "-1", true, 1, Bytes("FFFFFFFF")},
      {"1", "305419896", true, 1, Bytes("78563412")},
      {"1", "9223372036854775807", true, 1, Bytes("FFFFFFFF")},
      {"1", "9223372036854775808", true, 1, Bytes("00000000")},
      {"1", "-9223372036854775808", true, 1, Bytes("00000000")},
      {"1", "-9223372036854775809", true, 1, Bytes("00000000")},
      {"1", "12abc", true, 1, Bytes("00000000")},
      {"2", "plain text", true, 2, "plain text"},
      {"2", "caf\xC3\xA9", true, 2, "caf\xC3\xA9"},
      {"3", "0AFF", true, 3, Bytes("0AFF")},
      {"3", "0aff", true, 3, Bytes("0AFF")},
      {"3", "0g1", true, 3, std::string(1, '\0')},
      {"0", "ignored", true, 0, ""},
      {"abc", "ignored", true, 0, ""},
      {"7", "x", false, 0, ""},
      {"-1", "x", false, 0, ""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // Each round overwrites the same file, which works because the registry of the round before
    // has already gone out of scope.
    const std::string file =
        dir.Write("s.xml", FileWithValues(std::string("<Value Name=\"v\" Type=\"") + c.type_attr +
                                          "\">" + c.text + "</Value>"));
    TXmlRegistry reg(file);
    reg.SetRootKey("HKEY_LOCAL_MACHINE");
    ASSERT_TRUE(reg.SetKey("Software\\Vantorell", false));
    SCOPED_TRACE(std::string(c.type_attr) + " / " + c.text);
    // Starts at -1, which no readable case expects, so a type left unset cannot pass for a result.
    int type = -1;
    std::string data;
    // Asks for "V" where the file has "v", so the lookup must ignore case. An unreadable type
    // makes this return false, yet ValueExists still finds the value.
    EXPECT_EQ(reg.GetValueBytes("V", type, data), c.readable);
    EXPECT_TRUE(reg.ValueExists("v"));
    if (c.readable) {
      EXPECT_EQ(type, c.type);
      EXPECT_EQ(data, c.data);
      int info_type = -1, size = -1;
      EXPECT_TRUE(reg.GetValueInfo("v", info_type, size));
      EXPECT_EQ(info_type, c.type);
      EXPECT_EQ(size, int(c.data.size()));
    } else {
      int info_type = -1, size = -1;
      // The return value is left unchecked here; what counts is that both outputs are reset from
      // -1 to 0.
      reg.GetValueInfo("v", info_type, size);
      EXPECT_EQ(info_type, 0);
      EXPECT_EQ(size, 0);
    }
  }
}

TEST(XmlRegistryFile, HexAndDWordConversions) {
  const unsigned char bytes[] = {0x0A, 0xFF};
  EXPECT_EQ(TXmlRegistry::BufToHex(bytes, 2), "0AFF");
  std::string out;
  EXPECT_EQ(TXmlRegistry::HexToBuf("0g1", out), 1);
  EXPECT_EQ(out, std::string(1, '\0'));
  // The pairs are "zz", which gives 0, and "0A", which gives 10; the single "1" at the end is
  // dropped. The result is not the number of bytes: it is 1 although two bytes arrive.
  EXPECT_EQ(TXmlRegistry::HexToBuf("zz0A1", out), 1);
  // The length is given because the first byte is zero and would otherwise end the literal at
  // once.
  EXPECT_EQ(out, std::string("\0\x0A", 2));
  // 4294967296 is 2 to the power 32, so its low 32 bits are 0, and one more gives 1. A sign
  // without digits gives 0 too.
  EXPECT_EQ(TXmlRegistry::DWordFromText("4294967296"), 0u);
  EXPECT_EQ(TXmlRegistry::DWordFromText("4294967297"), 1u);
  EXPECT_EQ(TXmlRegistry::DWordFromText("+7"), 7u);
  EXPECT_EQ(TXmlRegistry::DWordFromText("-"), 0u);
}

TEST(XmlRegistryFile, NamesMatchWithoutAsciiCaseFirstMatchWins) {
  TempDir dir;
  const std::string file =
      dir.Write("s.xml", FileWithValues("<Value Name=\"Port\" Type=\"1\">1</Value>"
                                        "<Value Name=\"PORT\" Type=\"1\">2</Value>"
                                        "<Value Name=\"\xC3\xA4x\" Type=\"2\">lower</Value>"
                                        "<Key Name=\"Sub\"/><key Name=\"Other\"/>"));
  TXmlRegistry reg(file);
  reg.AutoFlush = false;
  reg.SetRootKey("hkey_local_machine");
  // The root, "SOFTWARE" and "vantorell" all differ in case from the file, and slashes serve as
  // separators as well as backslashes.
  EXPECT_TRUE(reg.KeyExists("SOFTWARE/vantorell"));
  EXPECT_FALSE(reg.HasOpenKey()) << "KeyExists opens nothing";
  ASSERT_TRUE(reg.SetKey("/Software/Vantorell/", false));
  int type = 0;
  std::string data;
  ASSERT_TRUE(reg.GetValueBytes("port", type, data));
  // The bytes 01 00 00 00 are the 1 of "Port"; taking the later "PORT" would give 02.
  EXPECT_EQ(data, Bytes("01000000"));
  // The two bytes of the accented letter are equal here and only the ASCII x differs. In the next
  // check the second byte is 84 instead of A4, so the names differ.
  EXPECT_TRUE(reg.ValueExists("\xC3\xA4X"));
  EXPECT_FALSE(reg.ValueExists("\xC3\x84x")) << "only a-z and A-Z are folded";
  // A name must match in full; the beginning of "Port" is not enough.
  EXPECT_FALSE(reg.ValueExists("Por"));
  EXPECT_TRUE(reg.KeyExists("sub"));
  EXPECT_FALSE(reg.KeyExists("Other")) << "element names are compared exactly";
  // A path is relative to the open key; a new key keeps the case given.
  ASSERT_TRUE(reg.SetKey("NewKey\\Deeper", true));
  // The path echoes the spelling the caller used: the file has "HKEY_LOCAL_MACHINE" and
  // "software".
  EXPECT_EQ(reg.GetCurrentKey(), "hkey_local_machine/Software/Vantorell/NewKey/Deeper/");
  // A failed SetKey leaves the key that was open before still open, as the unchanged path in the
  // next check shows.
  EXPECT_FALSE(reg.SetKey("Missing", false));
  EXPECT_EQ(reg.GetCurrentKey(), "hkey_local_machine/Software/Vantorell/NewKey/Deeper/");
  EXPECT_FALSE(reg.SetKey("", true));
  // Creating "NewKey" and "Deeper" is what made the registry dirty; no value has been set.
  EXPECT_TRUE(reg.GetDirty());
  // Deleting a value deletes its duplicates too: none takes its place.
  reg.SetRootKey("hkey_local_machine");
  // The slash in front makes the path start at the root key; without it, it would be relative to
  // the key that is open.
  ASSERT_TRUE(reg.SetKey("/Software/Vantorell/", false));
  EXPECT_TRUE(reg.DeleteValue("pOrT"));
  EXPECT_FALSE(reg.ValueExists("Port"));
}

TEST(XmlRegistryFile, Latin1DeclaredFileIsReadAsLatin1AndSavedAsUtf8) {
  TempDir dir;
  // The single byte E9 is an accented e in Latin-1 and not valid UTF-8 at this place. It must come
  // out as the two bytes C3 A9.
  const std::string file =
      dir.Write("s.xml", FileWithValues("<Value Name=\"n\" Type=\"2\">caf\xE9</Value>",
                                        "<?xml version=\"1.0\" encoding=\"ISO8859-1\"?>"));
  {
    TXmlRegistry reg(file);
    reg.AutoFlush = false;
    reg.SetRootKey("HKEY_LOCAL_MACHINE");
    ASSERT_TRUE(reg.SetKey("Software\\Vantorell", false));
    int type = 0;
    std::string data;
    ASSERT_TRUE(reg.GetValueBytes("n", type, data));
    EXPECT_EQ(data, "caf\xC3\xA9");
    // Flush writes only when something has changed, so a second value, the number 5 with its
    // lowest byte first, is added to force the save.
    ASSERT_TRUE(reg.SetValueData("m", kXmlRegDWord, "\x05\0\0\0", 4));
    reg.Flush();
  }
  const std::string saved = ReadFile(file);
  EXPECT_NE(saved.find("encoding=\"utf-8\""), std::string::npos);
  EXPECT_NE(saved.find("caf\xC3\xA9"), std::string::npos);
  // A second load would show the text converted twice if the saved declaration and the saved bytes
  // did not agree.
  TXmlRegistry again(file);
  again.SetRootKey("HKEY_LOCAL_MACHINE");
  ASSERT_TRUE(again.SetKey("Software\\Vantorell", false));
  int type = 0;
  std::string data;
  ASSERT_TRUE(again.GetValueBytes("n", type, data));
  EXPECT_EQ(data, "caf\xC3\xA9");
}

TEST(XmlRegistryFile, StringsRoundTripByteForByte) {
  // Each text is one that XML handling easily changes: a lone blank can be dropped as layout, a
  // raw CR LF is read back as a single LF unless the CR is escaped, and "]]>" would end a CDATA
  // section early.
  const std::string texts[] = {" ",         "  two  ", "line1\nline2\n",   "crlf\r\nend",
                               "tab\there", "<>&'\"",  "\xE2\x82\xAC uro", "]]> and <![CDATA["};
  TempDir dir;
  const std::string file = dir / "s.xml";
  {
    TXmlRegistry reg(file);
    reg.AutoFlush = false;
    // No SetRootKey is needed here: both registries start at the default root, HKEY_CURRENT_USER.
    ASSERT_TRUE(reg.SetKey("K", true));
    int i = 0;
    for (const auto& t : texts) {
      ASSERT_TRUE(
          reg.SetValueData("v" + std::to_string(i++), kXmlRegString, t.data(), int(t.size())));
    }
    // Names are stored in attributes, where quotes must be escaped and raw line breaks would be
    // read back as blanks.
    const std::string name = "na\"me<&>\r\n";
    ASSERT_TRUE(reg.SetValueData(name, kXmlRegString, "x", 1));
    reg.Flush();
  }
  TXmlRegistry reg(file);
  ASSERT_TRUE(reg.SetKey("K", false));
  int i = 0;
  for (const auto& t : texts) {
    int type = 0;
    std::string data;
    ASSERT_TRUE(reg.GetValueBytes("v" + std::to_string(i++), type, data)) << t;
    EXPECT_EQ(data, t);
  }
  EXPECT_TRUE(reg.ValueExists("na\"me<&>\r\n"));
}

TEST(XmlRegistryFile, UnparseableFileIsSetAsideAndNotRecreatedUntilWritten) {
  // Four ways to be unreadable: nothing at all, tags that do not match, plain text, and
  // well-formed markup without a root element.
  const char* contents[] = {"", "<XMLReg><Key Name=\"a\"></XMLReg>", "not xml at all",
                            "<?xml version=\"1.0\"?><!-- only a comment -->"};
  for (const char* content : contents) {
    TempDir dir;
    const std::string file = dir.Write("s.xml", content);
    // An older backup is already there, so setting the file aside must replace it and not stop at
    // the taken name.
    dir.Write("s.xml.bak", "old backup");
    {
      TXmlRegistry reg(file);
      reg.AutoFlush = false;
      EXPECT_FALSE(reg.KeyExists("Software")) << content;
      EXPECT_EQ(ReadFile(file + ".bak"), content);
      // The file was moved and not copied, so its old name is free until the next real save.
      EXPECT_FALSE(FileExists(file));
      reg.Flush();
      EXPECT_FALSE(FileExists(file)) << "nothing changed, nothing written";
      ASSERT_TRUE(reg.SetKey("Software", true));
      reg.Flush();
    }
    EXPECT_TRUE(FileExists(file));
    TXmlRegistry again(file);
    EXPECT_TRUE(again.KeyExists("Software"));
  }
}

TEST(XmlRegistryFile, ValueWithoutOneTextTakesNewDataAsItsOnlyChild) {
  TempDir dir;
  const std::string file =
      dir.Write("s.xml", FileWithValues("<Value Name=\"bare\" Type=\"2\"></Value>"
                                        "<Value Name=\"odd\" Type=\"1\"><x/>12</Value>"
                                        "<Value Name=\"split\" Type=\"2\">ab<!--c-->cd</Value>"));
  // AutoFlush stays on, so the three changes below are on disk while this registry is still alive,
  // and the second one can read them.
  TXmlRegistry reg(file);
  reg.SetRootKey("HKEY_LOCAL_MACHINE");
  ASSERT_TRUE(reg.SetKey("Software\\Vantorell", false));
  int type = 0, size = 0;
  std::string data;
  EXPECT_TRUE(reg.ValueExists("bare"));
  // "bare" exists but has no text child, so reading it fails; "odd" fails because its first child
  // is an element. "split" has two texts with a comment between them, and only the first, "ab", is
  // returned.
  EXPECT_FALSE(reg.GetValueBytes("bare", type, data));
  EXPECT_FALSE(reg.GetValueInfo("bare", type, size));
  EXPECT_FALSE(reg.GetValueBytes("odd", type, data));
  ASSERT_TRUE(reg.GetValueBytes("split", type, data));
  EXPECT_EQ(data, "ab");
  // Saving such a value replaces what the element held, in the file too.
  EXPECT_TRUE(reg.SetValueData("bare", kXmlRegString, "x", 1));
  EXPECT_TRUE(reg.SetValueData("odd", kXmlRegString, "y", 1));
  EXPECT_TRUE(reg.SetValueData("split", kXmlRegString, "z", 1));
  TXmlRegistry again(file);
  again.SetRootKey("HKEY_LOCAL_MACHINE");
  ASSERT_TRUE(again.SetKey("Software\\Vantorell", false));
  ASSERT_TRUE(again.GetValueBytes("bare", type, data));
  EXPECT_EQ(data, "x");
  ASSERT_TRUE(again.GetValueBytes("odd", type, data));
  EXPECT_EQ(data, "y");
  ASSERT_TRUE(again.GetValueBytes("split", type, data));
  EXPECT_EQ(data, "z");
}

// SetKey is never called, so no key is open. The value calls then report failure through their
// results, with -1 as the size, and do not throw.
TEST(XmlRegistryFile, NoOpenKeyMeansNoValues) {
  TXmlRegistry reg("");
  EXPECT_FALSE(reg.SetValueData("v", kXmlRegString, "x", 1));
  EXPECT_FALSE(reg.ValueExists("v"));
  EXPECT_FALSE(reg.DeleteValue("v"));
  EXPECT_EQ(reg.GetValueSize("v"), -1);
}

TEST(XmlRegistryFile, DeleteAndRenameMarkDirtyAndDeleteKeyClosesIt) {
  TXmlRegistry reg("");
  reg.AutoFlush = false;
  ASSERT_TRUE(reg.SetKey("A\\B", true));
  ASSERT_TRUE(reg.SetValueData("x", kXmlRegDWord, "\1\0\0\0", 4));
  // The old name is found without regard to case, and the new one is stored as given, which the
  // list of names below confirms.
  ASSERT_TRUE(reg.RenameValue("X", "y"));
  EXPECT_TRUE(reg.ValueExists("Y"));
  EXPECT_EQ(reg.GetValueNames(), std::vector<std::string>{"y"});
  EXPECT_TRUE(reg.DeleteValue("y"));
  EXPECT_FALSE(reg.DeleteValue("y"));
  // Setting the root again leaves A\B, so that "A" is looked up under the root and not under the
  // open key.
  reg.SetRootKey("HKEY_CURRENT_USER");
  ASSERT_TRUE(reg.SetKey("A", false));
  EXPECT_TRUE(reg.DeleteKey("B"));
  EXPECT_FALSE(reg.KeyExists("B"));
  // Deleting a subkey leaves its open parent "A" open.
  EXPECT_TRUE(reg.HasOpenKey());
  reg.SetRootKey("HKEY_CURRENT_USER");
  EXPECT_TRUE(reg.DeleteKey("A"));
  EXPECT_FALSE(reg.KeyExists("A"));
}

// Runs the body in a child process; returns its exit status.
template <typename Body>
int InChild(Body body) {
  // Output still buffered at the fork would be copied into the child and could be printed twice.
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    // _exit skips exit handlers and destructors, so the child does not remove the parent's TempDir
    // or go on with the remaining tests.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // This is the raw wait status: callers need WIFEXITED before WEXITSTATUS.
  return status;
}

// Creates the key when it is missing, so it works on a new file as well as on an existing one. An
// exception from Flush reaches the caller.
std::string WriteOneValue(const std::string& file, const std::string& value) {
  TXmlRegistry reg(file);
  reg.AutoFlush = false;
  reg.SetRootKey("HKEY_LOCAL_MACHINE");
  if (!reg.SetKey("Software\\Vantorell", true)) return "no key";
  reg.SetValueData("Value", kXmlRegString, value.data(), int(value.size()));
  reg.Flush();
  return "";
}

// Opens a registry of its own, so the answer comes from the disk. The bracketed texts tell a
// missing key from a missing value when a comparison fails.
std::string ReadOneValue(const std::string& file) {
  TXmlRegistry reg(file);
  reg.SetRootKey("HKEY_LOCAL_MACHINE");
  if (!reg.SetKey("Software\\Vantorell", false)) return "<no key>";
  int type = 0;
  std::string data;
  if (!reg.GetValueBytes("Value", type, data)) return "<no value>";
  return data;
}

TEST(XmlRegistryFile, SettingsSurviveACrashWhileSaving) {
  TempDir dir;
  const std::string file = dir / "s.xml";
  WriteOneValue(file, "old");
  // The process dies after the new content is written but before it replaces
  // the settings file.
  const int status = InChild([&] {
    // The hook is set in the child's copy of memory only, so later saves in the parent are not
    // affected. Code 7 proves that the hook ran; a save that went through would end with 0.
    TXmlRegistry::BeforeRenameHook = [](const std::string&) { _exit(7); };
    WriteOneValue(file, std::string(100000, 'n'));
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(ReadOneValue(file), "old");
  // No backup appears because the old file was still readable and never had to be set aside.
  EXPECT_FALSE(FileExists(file + ".bak"));
}

TEST(XmlRegistryFile, FailedSaveKeepsThePreviousFileAndStaysDirty) {
  TempDir dir;
  const std::string file = dir / "s.xml";
  WriteOneValue(file, "old");
  // A file-size limit makes the write fail part-way, as a full disk would.
  const int status = InChild([&] {
    // By default SIGXFSZ would kill the child; once it is ignored, the write beyond the limit
    // returns an error that Flush can report.
    signal(SIGXFSZ, SIG_IGN);
    // The limit of 4096 bytes is far below the 100000 of the value, and it ends with the child.
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    TXmlRegistry reg(file);
    reg.AutoFlush = false;
    reg.SetRootKey("HKEY_LOCAL_MACHINE");
    reg.SetKey("Software\\Vantorell", true);
    const std::string big(100000, 'n');
    reg.SetValueData("Value", kXmlRegString, big.data(), int(big.size()));
    try {
      reg.Flush();
      _exit(1);
    } catch (const EWriteError&) {
      // Exit codes: 0 for an error with the changes still marked unsaved, 2 for an error that lost
      // the mark, and 1 above for a save that wrongly succeeded.
      _exit(reg.GetDirty() ? 0 : 2);
    }
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadOneValue(file), "old");
  int leftovers = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    leftovers += e.path().filename() != "s.xml";
  }
  EXPECT_EQ(leftovers, 0) << "the temporary file is removed";
}

TEST(XmlRegistryFile, SaveReplacesALinkAndNeverWritesThroughIt) {
  TempDir dir;
  const std::string real = dir / "real.xml";
  const std::string link = dir / "link.xml";
  WriteOneValue(real, "one");
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  // Read through the link; saved as a file of its own in the link's place.
  EXPECT_EQ(ReadOneValue(link), "one");
  WriteOneValue(link, "two");
  struct stat st {};
  // lstat looks at the name itself; stat would follow a link and report a regular file even if the
  // link were still there.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadOneValue(link), "two");
  EXPECT_EQ(ReadOneValue(real), "one");
}

// A link to a file that is not XML, in a folder that may not be written:
// nothing is said to be kept that was not, and no save reaches the file
// the link names.
TEST(XmlRegistryFile, UnreadableLinkInAFolderThatMayNotBeWritten) {
  TempDir dir;
  // The child may run as another user, who must be able to pass through this folder.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string victim = dir.Write("elsewhere/victim", "precious, not XML");
  const std::string folder = dir / "settings";
  std::filesystem::create_directory(folder);
  const std::string link = folder + "/s.xml";
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  // Root may write anywhere: the child runs as "nobody", for whom the link's
  // folder is read-only and the victim's folder and file are writable.
  const bool as_root = geteuid() == 0;
  if (as_root) {
    // Giving the target to that user makes a write through the link possible, so an unchanged file
    // at the end means something.
    ASSERT_EQ(chown((dir / "elsewhere").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(victim.c_str(), 65534, 65534), 0);
  }
  // Without write permission on the folder, neither a backup nor a temporary file can be made in
  // it.
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  const int status = InChild([&] {
    // Codes 10 to 14 tell which step failed.
    if (as_root && seteuid(65534) != 0) _exit(10);
    // The capture must start before the registry is made, because the message comes from its
    // constructor.
    testing::internal::CaptureStdout();
    {
      TXmlRegistry reg(link);
      reg.AutoFlush = false;
      const std::string said = testing::internal::GetCapturedStdout();
      if (said.find("could not be kept as " + link + ".bak") == std::string::npos) _exit(11);
      if (said.find("it was kept") != std::string::npos) _exit(12);
      reg.SetRootKey("HKEY_LOCAL_MACHINE");
      if (!reg.SetKey("Software\\Vantorell", true)) _exit(13);
      try {
        reg.Flush();
        _exit(14);
      } catch (const EFCreateError&) {
        // Nothing saved: the temporary file cannot be made in the folder.
      }
    }
    _exit(0);
  });
  // Write permission is given back so that the folder's contents can be removed with the TempDir.
  chmod(folder.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(victim), "precious, not XML");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // symlink_status does not follow links, so even a ".bak" link pointing nowhere would be noticed.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link + ".bak")));
}

TEST(XmlRegistryFile, NamedPipeIsRefusedWithoutWaiting) {
  TempDir dir;
  const std::string fifo = dir / "s.xml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int status = InChild([&] {
    // If opening did block, SIGALRM would end the child, and the parent would see a signal in
    // place of an exit code.
    alarm(20);  // a read that waits for a writer would never end
    try {
      TXmlRegistry reg(fifo);
      _exit(1);
    } catch (const EFOpenError& e) {
      _exit(std::string(e.what()).find("not a regular file") != std::string::npos ? 0 : 2);
    }
  });
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(XmlRegistryFile, DocumentsNestedTooDeepAreSetAside) {
  TempDir dir;
  // A million levels: refused as unreadable, set aside, and the first save
  // is small.
  std::string deep = "<XMLReg>";
  // Each level takes 14 bytes to open and 6 to close, so the document comes to 20000017 bytes.
  for (int i = 0; i < 1000000; ++i) deep += "<Key Name=\"k\">";
  for (int i = 0; i < 1000000; ++i) deep += "</Key>";
  deep += "</XMLReg>";
  const std::string file = dir.Write("s.xml", deep);
  WriteOneValue(file, "fresh");
  // Equal sizes show that the whole document was kept, not a shortened copy.
  EXPECT_EQ(ReadFile(file + ".bak").size(), deep.size());
  EXPECT_LT(std::filesystem::file_size(file), 1000u);
  EXPECT_EQ(ReadOneValue(file), "fresh");
  // Nesting as deep as settings files go is read as it is.
  std::string fine = "<XMLReg>";
  for (int i = 0; i < 60; ++i) fine += "<Key Name=\"k\">";
  for (int i = 0; i < 60; ++i) fine += "</Key>";
  fine += "</XMLReg>";
  const std::string ok = dir.Write("ok.xml", fine);
  TXmlRegistry reg(ok);
  EXPECT_FALSE(FileExists(ok + ".bak"));
  // Any name can serve as root, here the outermost "k"; the path then goes three levels further
  // down.
  reg.SetRootKey("k");
  EXPECT_TRUE(reg.KeyExists("k\\k\\k"));
}

TEST(XmlRegistryFile, FileThatCannotBeOpenedRaises) {
  TempDir dir;
  const std::string folder = dir / "folder.xml";
  std::filesystem::create_directory(folder);
  // The variable needs its name: "TXmlRegistry(folder);" would declare a variable called folder
  // and not open the path.
  EXPECT_THROW(TXmlRegistry reg(folder), EFOpenError);
}

}  // namespace
}  // namespace vantorell
