/*
 * Checks how the service's settings travel between the XML settings file and the options in
 * memory: defaults, clamping, notices, encrypted names and passwords, and damaged or unwritable
 * files. Most tests write a file with Given, call ReadSettings and look at the snapshot from
 * ServiceOptions; the others change a copy of the options, pass it to WriteSettings and inspect
 * the file. The options, the registry file name and the machine ID are state of the whole process,
 * so the fixture sets them up and puts them back around every test.
 */
#include "service/service_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "foundation/base64.h"
#include "foundation/checksum32.h"
#include "foundation/environment.h"
#include "foundation/foundation_hooks.h"
#include "seams/system_seams.h"
#include "service/program_hooks.h"
#include "service/shared_parameters.h"
#include "settings/program_settings.h"
#include "settings/registry.h"
#include "settings/settings_module.h"
#include "settings/stored_passwords.h"
#include "support/child_process.h"
#include "support/console_text.h"
#include "support/hook_scope.h"
#include "support/temp_dir.h"
#include "system/machine_id.h"

namespace vantorell {
namespace {

using test::ReadFile;
using test::TempDir;

// A settings file whose key holds the given value elements.
std::string SettingsFile(const std::string& values, const std::string& key = "Vantorell") {
  // The values are inserted as they are, so they must be finished elements, as Str and Int make
  // them. An empty text still gives an existing key, which ReadSettings treats differently from a
  // missing one.
  return "<?xml version=\"1.0\" encoding=\"ISO8859-1\"?>\n<XMLReg><Key Name=\"HKEY_LOCAL_MACHINE\">"
         "<Key Name=\"Software\"><Key Name=\"" +
         key + "\">" + values + "</Key></Key></Key></XMLReg>\n";
}

// Makes a value element of the text type. Only the value is escaped, and only for the two
// characters that would break element content; the name must need no escaping.
std::string Str(const std::string& name, const std::string& value) {
  std::string escaped;
  for (char c : value) {
    if (c == '<') {
      escaped += "&lt;";
    } else if (c == '&') {
      escaped += "&amp;";
    } else {
      escaped += c;
    }
  }
  return "<Value Name=\"" + name + "\" Type=\"2\">" + escaped + "</Value>";
}
// Makes a value element of the integer type. The number is passed as text, so that a case can put
// down exactly what the file shall hold.
std::string Int(const std::string& name, const std::string& value) {
  return "<Value Name=\"" + name + "\" Type=\"1\">" + value + "</Value>";
}

// Gives each test a folder of its own with the settings file and a fixed machine ID. The settings
// file itself does not exist until Given or WriteSettings creates it, which the tests of a missing
// key rely on.
class ServiceSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be noted before the modules are started below, as ProgramSettings would no longer tell
    // the earlier state afterwards.
    started_before_ = ProgramSettings() != nullptr;
    FillArchiveHooks();
    InitializeSettingsModule();
    dir_.Write("machine-id", "test-machine\n");
    // A known ID from a file makes machine-bound encryption independent of the computer that runs
    // the test.
    SetMachineIDSources(dir_ / "none", {dir_ / "machine-id"});
    file_ = dir_ / "VantorellRemoteService.xml";
    SetXmlRegistryFileName(file_);
    InitializeServiceSettings();
  }
  void TearDown() override {
    // Stopped in the reverse order of the start, since the service settings stand on the settings
    // module.
    FinalizeServiceSettings();
    FinalizeSettingsModule();
    SetMachineIDSources("", {});
    SetXmlRegistryFileName("");
    // ReadSettings hands the fallback ID on to process-wide state, so it would otherwise reach
    // later tests.
    SetFallbackMachineID("");
    SetBuiltInKeyGUID("");
    // The test program's start-up had started both: the tests after this
    // one (and the next round of a repeated run) find them as it left them.
    if (started_before_) {
      InitializeSettingsModule();
      InitializeServiceSettings();
    }
  }
  // Replaces the whole file: values of an earlier call are gone from it, while the options in
  // memory stay until the next read.
  void Given(const std::string& values, const std::string& key = "Vantorell") {
    dir_.Write("VantorellRemoteService.xml", SettingsFile(values, key));
  }
  // The text of a stored string value ("" when missing).
  std::string Stored(const std::string& name) {
    // An empty result does not tell a missing value from an empty one; tests that need the
    // difference search the file's text.
    return ReadXmlRegistryString(HKEY_LOCAL_MACHINE, kSettingsKey, name);
  }

  TempDir dir_;
  std::string file_;
  bool started_before_ = false;
};

TEST_F(ServiceSettingsTest, ValuesDefaultsAndClamps) {
  struct Case {
    std::string values;
    std::function<void(const TRemoteServiceOptions&)> check;
  };
  const Case cases[] = {
      {"",  // key present, every value missing
       [](const TRemoteServiceOptions& o) {
         // With the key present, a missing flag value gives a poll time of 1 second. Without the
         // key the preset is 5, see MissingKeyGivesThePresets.
         EXPECT_EQ(o.PollSeconds, 1);
         EXPECT_TRUE(o.ServiceFlagBit0);
         EXPECT_FALSE(o.VerboseUnzipLog);
         EXPECT_EQ(o.RemoteServiceCPUUsage, 20);
         EXPECT_EQ(o.MaxParallelListings, 3);
         EXPECT_EQ(o.RemSrvScanningThreads, 5);
         EXPECT_EQ(o.MaxParallelMD5s, 3);
         EXPECT_EQ(o.ThreadPriority, 3);
         EXPECT_EQ(o.SFTPPort, 8937);
         EXPECT_EQ(o.DeleteListingFilesOlderThanMinutes, 28800);
         EXPECT_EQ(o.RemServLogLevel, 0);
         EXPECT_FALSE(o.ActivateSFTPServer);
         // A missing list is read as an empty one; the optional stays unset only when the read did
         // not get that far.
         EXPECT_TRUE(o.SFTPBaseFolders.has_value());
         EXPECT_EQ(o.BuiltInPasswordKey, BuildBuiltInKeyText());
         EXPECT_EQ(o.FallbackMachineID, kDefaultFallbackMachineID);
         EXPECT_EQ(o.BuiltInKeyGUID, kDefaultBuiltInKeyGUID);
       }},
      {Str("RemoteServiceFlag", "327681"),
       [](const TRemoteServiceOptions& o) {
         // The flag packs two things: the poll seconds times 65536, and single bits below. 327681
         // is 5 * 65536 + 1, so 5 seconds and bit 0.
         EXPECT_EQ(o.PollSeconds, 5);
         EXPECT_TRUE(o.ServiceFlagBit0);
         EXPECT_FALSE(o.VerboseUnzipLog);
         EXPECT_FALSE(o.WaitForPendingRequests);
       }},
      {Str("RemoteServiceFlag", "65544"),
       [](const TRemoteServiceOptions& o) {
         // 65544 is 1 * 65536 + 8. The bit of value 8 belongs to none of the three switches, so
         // all of them are off.
         EXPECT_EQ(o.PollSeconds, 1);
         EXPECT_FALSE(o.ServiceFlagBit0 || o.VerboseUnzipLog || o.WaitForPendingRequests);
       }},
      {Str("RemoteServiceFlag", "6"),
       [](const TRemoteServiceOptions& o) {
         // 6 has no upper part, and a poll time of 0 is raised to 1. Its bits are 2
         // (VerboseUnzipLog) and 4 (WaitForPendingRequests).
         EXPECT_EQ(o.PollSeconds, 1);
         EXPECT_TRUE(o.VerboseUnzipLog && o.WaitForPendingRequests);
       }},
      {Str("RemoteServiceFlag", "junk"),
       [](const TRemoteServiceOptions& o) {
         // Text that is no number ends like a missing flag, with bit 0 on.
         EXPECT_EQ(o.PollSeconds, 1);
         EXPECT_TRUE(o.ServiceFlagBit0);
       }},
      {Int("RemoteServiceFlag", "327681"),  // stored as an integer: unreadable as text
       [](const TRemoteServiceOptions& o) {
         // The number is the one that gave 5 seconds as text. Stored with the integer type it is
         // not used, and unlike with a missing flag bit 0 is off.
         EXPECT_EQ(o.PollSeconds, 1);
         EXPECT_FALSE(o.ServiceFlagBit0);
       }},
      {Int("MaxParallelListings", "0") + Int("RemSrvScanningThreads", "50") +
           Int("ThreadPriority", "7") + Int("SFTPPort", "21") + Int("MaxParallelMD5s", "-4"),
       [](const TRemoteServiceOptions& o) {
         // Two kinds of range check: the counts are pulled to the nearest bound (0 to 1, 50 to 10,
         // -4 to 1), while a priority of 7 and a port of 21 are dropped for the defaults 3 and
         // 8937.
         EXPECT_EQ(o.MaxParallelListings, 1);
         EXPECT_EQ(o.RemSrvScanningThreads, 10);
         EXPECT_EQ(o.ThreadPriority, 3);
         EXPECT_EQ(o.SFTPPort, 8937);
         EXPECT_EQ(o.MaxParallelMD5s, 1);
       }},
      {Int("SFTPPort", "22") + Int("RemSrvScanningThreads", "0") + Int("ThreadPriority", "0"),
       [](const TRemoteServiceOptions& o) {
         // 22 is the lowest port taken, as 21 was refused above. A priority of 0 is valid and is
         // not mistaken for a missing value.
         EXPECT_EQ(o.SFTPPort, 22);
         EXPECT_EQ(o.RemSrvScanningThreads, 1);
         EXPECT_EQ(o.ThreadPriority, 0);
       }},
      {Str("MaxParallelListings", "9") + Str("SFTPPort", "99") + Int("ActivateSFTPServer", "2") +
           Str("RemoteServiceCPUUsage", "5"),  // numbers typed as text are taken
       [](const TRemoteServiceOptions& o) {
         EXPECT_EQ(o.MaxParallelListings, 9);
         EXPECT_EQ(o.SFTPPort, 99);
         // The switch is on for 1 and not for just any number other than 0.
         EXPECT_FALSE(o.ActivateSFTPServer);
         EXPECT_EQ(o.RemoteServiceCPUUsage, 5);
       }},
      {Str("MaxParallelListings", "many") + Str("SFTPPort", "") +
           Str("RemoteServiceCPUUsage", "5%"),  // text that is no number: the on-error values
       [](const TRemoteServiceOptions& o) {
         // The value after an error can differ from the one for a missing setting: 5 here, 3 when
         // MaxParallelListings is absent. "5%" is refused as a whole instead of being read as 5.
         EXPECT_EQ(o.MaxParallelListings, 5);
         EXPECT_EQ(o.SFTPPort, 8937);
         EXPECT_EQ(o.RemoteServiceCPUUsage, 20);
       }},
      {Int("ActivateSFTPServer", "1") + Str("SFTPIPAddresses", "127.0.0.1") +
           Int("DeleteListingFilesOlderThanMinutes", "60") + Int("RemServLogLevel", "2") +
           Str("RemServLogfile", "/var/log/vantorell.log") +
           Str("SFTPBaseFolders", "/srv/a\r\n/srv/b\n") +
           Str("WatchFoldersForZIPPackagesBinHex", Base64Encode("/data/p\xC3\xA4"
                                                                "ckages\n/x")) +
           Str("WatchFoldersForZIPPackages", "/ignored") +
           Str("WatchFoldersForChecksumming", "/data/sums") +
           Str("FallbackMachineID", "11111111-2222-3333-4444-555555555555"),
       [](const TRemoteServiceOptions& o) {
         EXPECT_TRUE(o.ActivateSFTPServer);
         EXPECT_EQ(o.SFTPIPAddresses, "127.0.0.1");
         EXPECT_EQ(o.DeleteListingFilesOlderThanMinutes, 60);
         EXPECT_EQ(o.RemServLogLevel, 2);
         EXPECT_EQ(o.RemServLogfile, "/var/log/vantorell.log");
         // CR LF and LF both end an entry, and the LF after the last folder adds no empty one.
         EXPECT_EQ(*o.SFTPBaseFolders, (std::vector<std::string>{"/srv/a", "/srv/b"}));
         // The BinHex value wins over the plain one. It holds Base64 of UTF-8 text, and the line
         // breaks inside the list survive.
         EXPECT_EQ(o.WatchFoldersForZIPPackages, u"/data/p\u00e4ckages\n/x");
         EXPECT_EQ(o.WatchFoldersForChecksumming, u"/data/sums");
         EXPECT_EQ(o.FallbackMachineID, "11111111-2222-3333-4444-555555555555");
         // Reading has a side effect outside the options: the ID also reaches the machine ID code.
         EXPECT_EQ(GetFallbackMachineID(), "11111111-2222-3333-4444-555555555555");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    // Resets the options first, because some fields keep their old value when the file has none,
    // and a case would then see what the case before it had read.
    InitializeServiceSettings();
    Given(c.values);
    EXPECT_TRUE(ReadSettings());
    c.check(*ServiceOptions());
  }
}

TEST_F(ServiceSettingsTest, FlagIsWrittenBackWithoutTheUnusedBits) {
  // Each pair is the stored and the rewritten flag. 65544 loses its unused bit 8 and becomes
  // 65536; 65543 is 65536 + 7 and keeps all three used bits; 0 is read as 1 second and so comes
  // back as 65536.
  const std::pair<const char*, const char*> cases[] = {
      {"327681", "327681"}, {"65544", "65536"}, {"65543", "65543"}, {"0", "65536"}};
  for (const auto& [stored, written] : cases) {
    Given(Str("RemoteServiceFlag", stored));
    ASSERT_TRUE(ReadSettings());
    WriteSettings();
    EXPECT_EQ(Stored("RemoteServiceFlag"), written) << stored;
  }
}

TEST_F(ServiceSettingsTest, MissingKeyGivesThePresets) {
  TRemoteServiceOptions o = *ServiceOptions();
  // Values that differ from every preset, so that a field which was reset can be told from one
  // which was left alone.
  o.PollSeconds = 99;
  o.MaxParallelListings = 17;
  o.SFTPPort = 2222;
  SetServiceOptions(o);
  // False means that no settings key was found. The read must not create the file as a side
  // effect.
  EXPECT_FALSE(ReadSettings());
  EXPECT_FALSE(std::filesystem::exists(file_));
  const auto now = ServiceOptions();
  EXPECT_EQ(now->PollSeconds, 5);
  EXPECT_EQ(now->MaxParallelListings, 3);
  EXPECT_EQ(now->SFTPPort, 2222) << "fields without a preset keep their value";
}

TEST_F(ServiceSettingsTest, PredecessorKeyIsReadButNeverWritten) {
  Given(Int("SFTPPort", "2022"), "Halvemoor");
  ASSERT_TRUE(ReadSettings());
  EXPECT_EQ(ServiceOptions()->SFTPPort, 2022);
  // The save goes to the current key, so after it the file holds both keys: the full set in the
  // new one and the untouched old one.
  WriteSettings();
  TRegistry reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKeyReadOnly(kSettingsKey));
  EXPECT_EQ(reg.ReadInteger("SFTPPort"), 2022);
  reg.CloseKey();
  ASSERT_TRUE(reg.OpenKeyReadOnly(kPredecessorSettingsKey));
  // SFTPPort alone must be left here; a save into this key would have added the other names.
  EXPECT_EQ(reg.GetValueNames(), std::vector<std::string>{"SFTPPort"});
}

TEST_F(ServiceSettingsTest, UnguardedWrongTypeLeavesAndKeepsWhatWasRead) {
  // The integer under SFTPIPAddresses is the trap: a text setting with the integer type raises,
  // whereas a number typed as text is accepted.
  Given(Int("DeleteListingFilesOlderThanMinutes", "60") + Int("SFTPIPAddresses", "5") +
        Int("SFTPPort", "2022") + Str("SFTPBaseFolders", "/b"));
  try {
    ReadSettings();
    ADD_FAILURE() << "no exception";
  } catch (const ERegistryException& e) {
    EXPECT_EQ(e.Message(), "Invalid registry data type: \"SFTPIPAddresses\"");
  }
  // Settings are read in a fixed order, and those before the failing one are kept. The 60 was read
  // before the address; the port 2022 and the folders come after it and were not reached.
  EXPECT_EQ(ServiceOptions()->DeleteListingFilesOlderThanMinutes, 60);
  EXPECT_EQ(ServiceOptions()->SFTPPort, 8937);
  EXPECT_FALSE(ServiceOptions()->SFTPBaseFolders.has_value());
}

TEST_F(ServiceSettingsTest, BadBase64KeepsThePreviousFolderList) {
  Given(Str("WatchFoldersForChecksummingBinHex", Base64Encode("/first")));
  ASSERT_TRUE(ReadSettings());
  // Three characters are no complete Base64 group, so decoding fails. The plain value beside it is
  // not taken as a substitute; the list from the read before stays.
  Given(Str("WatchFoldersForChecksummingBinHex", "abc") +
        Str("WatchFoldersForChecksumming", "/plain"));
  ASSERT_TRUE(ReadSettings());
  EXPECT_EQ(ServiceOptions()->WatchFoldersForChecksumming, u"/first");
  Given(Str("WatchFoldersForChecksumming", "/plain"));
  ASSERT_TRUE(ReadSettings());
  EXPECT_EQ(ServiceOptions()->WatchFoldersForChecksumming, u"/plain");
  // With neither value in the file the list is emptied. Only a damaged value keeps the old list, a
  // missing one does not.
  Given("");
  ASSERT_TRUE(ReadSettings());
  EXPECT_EQ(ServiceOptions()->WatchFoldersForChecksumming, u"");
}

TEST_F(ServiceSettingsTest, NumbersTypedAsTextAreTakenAndOtherTextIsSaidOnce) {
  struct Case {
    std::string value;
    bool sftp_on;
    int32_t port;
    bool said;
  };
  // The blanks around the number in the first case are accepted. In the third, "yes" counts as 0,
  // and the port next to it is still read.
  const Case cases[] = {
      {Str("ActivateSFTPServer", "1") + Str("SFTPPort", " 2022 "), true, 2022, false},
      {Int("ActivateSFTPServer", "1") + Int("SFTPPort", "2023"), true, 2023, false},
      {Str("ActivateSFTPServer", "yes") + Str("SFTPPort", "2022"), false, 2022, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Given(c.value);
    ASSERT_TRUE(ReadSettings());
    EXPECT_EQ(ServiceOptions()->ActivateSFTPServer, c.sftp_on);
    EXPECT_EQ(ServiceOptions()->SFTPPort, c.port);
    // Taking the notices also removes them, so each case sees its own.
    const std::vector<RawByteString> notices = TakeSettingsNotices();
    if (!c.said) {
      // The streamed notices[0] is evaluated only when the expectation fails, so an empty list is
      // not indexed.
      EXPECT_TRUE(notices.empty()) << notices[0];
      continue;
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0],
              "The setting ActivateSFTPServer holds \"yes\", which is not a number: the service "
              "uses 0");
    // Read again: not said again.
    ASSERT_TRUE(ReadSettings());
    EXPECT_TRUE(TakeSettingsNotices().empty());
  }
}

TEST_F(ServiceSettingsTest, APlainFolderListThatDiffersFromItsBinHexValueIsSaidOnce) {
  const std::string binhex = Str("WatchFoldersForChecksummingBinHex", Base64Encode("/a\n/b\n"));
  // The same list (blanks and empty lines aside): nothing to say.
  Given(binhex + Str("WatchFoldersForChecksumming", " /a\n\n/b"));
  // The two lists are compared entry by entry after trimming and without empty lines, not as raw
  // text.
  ASSERT_TRUE(ReadSettings());
  EXPECT_TRUE(TakeSettingsNotices().empty());
  // Edited by hand: the BinHex value is used, and that is said once.
  Given(binhex + Str("WatchFoldersForChecksumming", "/a\n/b\n/c\n"));
  // The first round must give the notice, the second must be silent although the file still holds
  // both lists.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(ReadSettings());
    EXPECT_EQ(ServiceOptions()->WatchFoldersForChecksumming, u"/a\n/b\n");
    const std::vector<RawByteString> notices = TakeSettingsNotices();
    if (round == 1) {
      EXPECT_TRUE(notices.empty());
      break;
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0],
              "The settings file has two different lists of WatchFoldersForChecksumming: the "
              "service uses WatchFoldersForChecksummingBinHex (2 folders), which every save "
              "writes, not the plain value WatchFoldersForChecksumming; to edit the list by hand, "
              "change WatchFoldersForChecksumming and delete WatchFoldersForChecksummingBinHex "
              "(with the service stopped)");
  }
  // Without its BinHex value the plain list is used.
  Given(Str("WatchFoldersForChecksumming", "/a\n/b\n/c\n"));
  ASSERT_TRUE(ReadSettings());
  EXPECT_EQ(ServiceOptions()->WatchFoldersForChecksumming, u"/a\n/b\n/c\n");
  EXPECT_TRUE(TakeSettingsNotices().empty());
}

TEST_F(ServiceSettingsTest, WriteSettingsWritesEveryValueInOrder) {
  TRemoteServiceOptions o = *ServiceOptions();
  o.WatchFoldersForZIPPackages = u"/p\u00e4\n/q";
  o.PollSeconds = 7;
  o.VerboseUnzipLog = true;
  o.WatchFoldersForChecksumming = u"/c";
  o.MaxParallelListings = 0;  // written unchanged, clamped at the next read
  o.RemServLogfile = "/tmp/log";
  o.ActivateSFTPServer = true;
  o.SFTPIPAddresses = "0.0.0.0";
  o.SFTPPort = 2200;
  o.SFTPBaseFolders = std::vector<std::string>{"/srv/one", "/srv/two"};
  WriteSettings(o);
  const std::string text = ReadFile(file_);
  // The quotes around the two plain names matter: each name is the beginning of its BinHex name,
  // and a search without the closing quote would find that earlier element again.
  const char* order[] = {"WatchFoldersForZIPPackagesBinHex",
                         "\"WatchFoldersForZIPPackages\"",
                         "RemoteServiceFlag",
                         "WatchFoldersForChecksummingBinHex",
                         "\"WatchFoldersForChecksumming\"",
                         "RemoteServiceCPUUsage",
                         "MaxParallelListings",
                         "RemSrvScanningThreads",
                         "MaxParallelMD5s",
                         "ThreadPriority",
                         "RemServLogLevel",
                         "RemServLogfile",
                         "DeleteListingFilesOlderThanMinutes",
                         "ActivateSFTPServer",
                         "SFTPIPAddresses",
                         "SFTPPort",
                         "SFTPBaseFolders"};
  size_t at = 0;
  for (const char* name : order) {
    const size_t p = text.find(name);
    ASSERT_NE(p, std::string::npos) << name;
    // Strictly rising positions prove the order, not just the presence of the names.
    EXPECT_GT(p, at) << name;
    at = p;
  }
  // 458754: 7 seconds in the upper part and 2 for VerboseUnzipLog. Bit 0 is off in the options
  // this test started from.
  EXPECT_EQ(Stored("RemoteServiceFlag"), std::to_string(7 * 65536 + 2));
  EXPECT_EQ(Stored("WatchFoldersForZIPPackagesBinHex"), Base64Encode("/p\xC3\xA4\n/q"));
  // Each entry is written with its own LF, the last one too.
  EXPECT_EQ(Stored("SFTPBaseFolders"), "/srv/one\n/srv/two\n");
  EXPECT_EQ(text.find("BuiltInPasswordKey"), std::string::npos) << "key material is not written";
  ASSERT_TRUE(ReadSettings());
  const auto back = ServiceOptions();
  EXPECT_EQ(back->WatchFoldersForZIPPackages, o.WatchFoldersForZIPPackages);
  EXPECT_EQ(back->PollSeconds, 7);
  EXPECT_TRUE(back->VerboseUnzipLog);
  // The 0 was stored as it was, and the lower bound of 1 applies on reading.
  EXPECT_EQ(back->MaxParallelListings, 1);
  EXPECT_EQ(back->SFTPPort, 2200);
  EXPECT_EQ(*back->SFTPBaseFolders, *o.SFTPBaseFolders);

  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  // Only the owner may read or write the file, as it also holds the stored passwords.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ServiceSettingsTest, EmptyLogFileNameRemovesTheValueAndTheNameStaysInMemory) {
  Given(Str("RemServLogfile", "/tmp/a.log"));
  ASSERT_TRUE(ReadSettings());
  TRemoteServiceOptions o = *ServiceOptions();
  o.RemServLogfile = "";
  WriteSettings(o);
  EXPECT_EQ(ReadFile(file_).find("RemServLogfile"), std::string::npos);
  ASSERT_TRUE(ReadSettings());
  // WriteSettings(o) did not make o the current options, and a missing log file value leaves the
  // current name alone, so the name from the first read is still there.
  EXPECT_EQ(ServiceOptions()->RemServLogfile, "/tmp/a.log");
}

TEST_F(ServiceSettingsTest, WriteFailureRaises) {
  // The folder does not exist and saving does not create it. The failure has to reach the caller
  // as an exception.
  SetXmlRegistryFileName(dir_ / "missing-folder/s.xml");
  EXPECT_THROW(WriteSettings(), EStreamError);
}

TEST_F(ServiceSettingsTest, APlainPasswordInAFileThatCannotBeWrittenIsUsedFromMemory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as user nobody";
  Given(Str("WebAdminPassword", "Pa55 word") + Str("SFTPIPAddresses", "0.0.0.0"));
  // User nobody may read the file but make nothing in its folder.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(file_.c_str(), 0644), 0);
  // The whole content is kept for comparison: the failed attempt to store the password encrypted
  // must not change a byte.
  const std::string before = ReadFile(file_);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const int code = test::RunInChild([&] {
    // The group goes first, because after setuid the process no longer has the right to change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
    // Empties the inherited buffer before descriptor 1 is redirected, or older output would end up
    // in the pipe.
    fflush(stdout);
    dup2(out[1], 1);
    bool read = true;
    try {
      for (int i = 0; i < 2 && read; ++i) read = ReadSettings();  // a re-read says nothing again
    } catch (const std::exception& e) {
      std::printf("raised: %s\n", e.what());
      read = false;
    }
    // Output to a pipe is buffered in blocks, so it is pushed out before the child returns.
    fflush(stdout);
    if (!read) return 11;
    return ServiceOptions()->WebAdminPassword.EqualsText("Pa55 word") ? 0 : 12;
  });
  // The parent's own writing end must be closed, or the loop below would wait forever for the end
  // of the data.
  close(out[1]);
  std::string said;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) said.append(buffer, n);
  close(out[0]);
  EXPECT_EQ(code, 0) << said;
  const std::string line =
      "The plain-text WebAdminPassword in " + file_ + " could not be stored encrypted (";
  // Exactly once, although the child read the settings twice.
  EXPECT_EQ(test::Occurrences(said, line), 1u) << said;
  EXPECT_EQ(said.find("Could not save"), std::string::npos) << said;
  EXPECT_EQ(ReadFile(file_), before);
}

TEST_F(ServiceSettingsTest, DefaultConfigFileNameUnderHomeOrCurrentFolder) {
  const char* old_home = getenv("HOME");
  // Copied at once, as the pointer from getenv may not survive the setenv below.
  const std::string saved = old_home ? old_home : "";
  const std::string cwd = std::filesystem::current_path();
  setenv("HOME", dir_.path().c_str(), 1);
  DefaultConfigFileName();
  EXPECT_EQ(GetXmlRegistryFileName(), dir_.path() + "/.Vantorell/VantorellRemoteService.xml");
  struct stat st {};
  ASSERT_EQ(stat((dir_ / ".Vantorell").c_str(), &st), 0);
  // The program's folder is created by the call and is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  unsetenv("HOME");
  std::filesystem::create_directory(dir_ / "cwd");
  std::filesystem::current_path(dir_ / "cwd");
  {
    // The login shell's HOME (the system start-up's fall-back) stays out.
    test::HookScope<GetShellEnvironmentFunc> no_shell(FoundationHooks.GetShellEnvironment, nullptr);
    DefaultConfigFileName();
  }
  EXPECT_EQ(GetXmlRegistryFileName(), dir_.path() + "/cwd/.Vantorell/VantorellRemoteService.xml");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "cwd/.Vantorell"));
  // Left again before the fixture removes the temporary folder that contains it.
  std::filesystem::current_path(cwd);
  // A home folder chosen by the home search holds over HOME.
  setenv("HOME", dir_.path().c_str(), 1);
  const UnicodeString old_chosen = GetChosenHomeFolder();
  SetChosenHomeFolder(U(dir_ / "chosen"));
  DefaultConfigFileName();
  // Put back before the checks, so that a failing one cannot leave the chosen folder to later
  // tests.
  SetChosenHomeFolder(old_chosen);
  EXPECT_EQ(GetXmlRegistryFileName(),
            dir_.path() + "/chosen/.Vantorell/VantorellRemoteService.xml");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "chosen/.Vantorell"));
  if (old_home) setenv("HOME", saved.c_str(), 1);
}

TEST_F(ServiceSettingsTest, ServiceLogLines) {
  TRemoteServiceOptions o = *ServiceOptions();
  o.RemServLogfile = dir_ / "service.log";
  o.RemServLogLevel = 0;
  SetServiceOptions(o);
  // Level 0 turns the log off. That counts as success (0), and not even an empty file is made.
  EXPECT_EQ(AppendServiceLogLine(u"off"), 0);
  EXPECT_FALSE(std::filesystem::exists(o.RemServLogfile));
  o.RemServLogLevel = 1;
  SetServiceOptions(o);
  EXPECT_EQ(AppendServiceLogLine(u"one \u00e4"), 0);
  EXPECT_EQ(AppendServiceLogLine(u"two"), 0);
  // Lines are appended as UTF-8, each with one LF.
  EXPECT_EQ(ReadFile(o.RemServLogfile), "one \xC3\xA4\ntwo\n");
  o.RemServLogfile = dir_ / "missing/service.log";
  SetServiceOptions(o);
  // A missing folder is reported by a result other than 0 and is not created.
  EXPECT_NE(AppendServiceLogLine(u"lost"), 0);
  // A planted link is not followed: the file it names stays as it was.
  const std::string victim = dir_.Write("victim", "keep");
  ASSERT_EQ(symlink(victim.c_str(), (dir_ / "link.log").c_str()), 0);
  o.RemServLogfile = dir_ / "link.log";
  SetServiceOptions(o);
  EXPECT_NE(AppendServiceLogLine(u"planted"), 0);
  EXPECT_EQ(ReadFile(victim), "keep");
}

TEST_F(ServiceSettingsTest, ReadersKeepTheirSnapshotDuringReloads) {
  Given(Int("SFTPPort", "2022") + Str("SFTPBaseFolders", "/a\n/b\n"));
  ASSERT_TRUE(ReadSettings());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        // Port and folders are checked on one snapshot. Calling ServiceOptions for each field
        // could mix two reloads and would prove nothing.
        const auto o = ServiceOptions();
        const auto folders = o->SFTPBaseFolders;
        if (o->SFTPPort != 2022 || !folders || folders->size() != 2) ++bad;
      }
    });
  }
  std::thread writer([&] {
    // The saves write the current options back, so the file's values stay the same while reads and
    // writes overlap. A read that met a half-written file would show up as a wrong port or list.
    for (int i = 0; i < 20; ++i) WriteSettings();
  });
  for (int i = 0; i < 20; ++i) ReadSettings();
  // The readers must run until both the saves and the reloads are done, so stop is set after this
  // join.
  writer.join();
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad, 0);
}

TEST(ServiceSettingsLists, TextForms) {
  // An empty text has no entries, but a single LF is one empty entry. An LF at the end adds
  // nothing, while an empty line in the middle is kept, so positions in a list stay matched.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},     {"a", {"a"}}, {"a\n", {"a"}}, {"a\r\nb\rc\n\nd", {"a", "b", "c", "", "d"}},
      {"\n", {""}},
  };
  for (const auto& [text, list] : cases) EXPECT_EQ(ListFromText(text), list) << text;
  EXPECT_EQ(ListText({"a", "", "b"}), "a\n\nb\n");
}

}  // namespace
}  // namespace vantorell

namespace vantorell {
namespace {

TEST_F(ServiceSettingsTest, CorruptFileIsSetAsideAndTheDefaultsApply) {
  // Both keys are left open, so the text is not well-formed XML.
  dir_.Write("VantorellRemoteService.xml", "<XMLReg><Key Name=\"HKEY_LOCAL_MACHINE\">");
  // The result is the same as for a missing key: false and the presets, with a poll time of 5
  // seconds. The damaged text is kept under .bak, and the next save starts a new file.
  EXPECT_FALSE(ReadSettings());
  EXPECT_EQ(ServiceOptions()->PollSeconds, 5);
  EXPECT_EQ(ReadFile(file_ + ".bak"), "<XMLReg><Key Name=\"HKEY_LOCAL_MACHINE\">");
  EXPECT_FALSE(std::filesystem::exists(file_));
  WriteSettings();
  EXPECT_TRUE(ReadSettings());
}

}  // namespace
}  // namespace vantorell

namespace vantorell {
namespace {

std::vector<TPasswordString> Passwords(std::initializer_list<const char*> texts) {
  std::vector<TPasswordString> out;
  for (const char* t : texts) out.push_back(TPasswordString::FromString(t));
  return out;
}

TEST_F(ServiceSettingsTest, SftpUsersAndPasswordsAreStoredEncrypted) {
  TRemoteServiceOptions o = *ServiceOptions();
  o.SFTPUserNames = std::vector<std::string>{"alice",
                                             "b\xC3\xB6"
                                             "b",
                                             "carol"};
  // The second user has no password. It must still be stored as an entry, since the list ends at
  // the first missing index and the third password would be lost.
  o.SFTPPasswords = Passwords({"pw-alice", "", "pw-carol"});
  o.SFTPBaseFolders = std::vector<std::string>{"/srv/a", "/srv/b", "/srv/c"};
  ProgramSettings()->DefaultPasswordMode = kPasswordModeUser;  // the service forces 1
  WriteSettings(o);
  const std::string file = ReadFile(file_);
  for (const char* secret : {"alice", "pw-alice", "pw-carol"}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  }
  for (const char* name : {"SFTPUserNames", "SFTPPassword0", "SFTPPassword1", "SFTPPassword2"}) {
    const std::string stored = Stored(name);
    EXPECT_EQ(stored.rfind("XAMGZ", 0), 0u) << name << " " << stored;
  }
  // Clears the options, so that what is compared below can come only from the file.
  InitializeServiceSettings();
  ASSERT_TRUE(ReadSettings());
  const auto back = ServiceOptions();
  EXPECT_EQ(*back->SFTPUserNames, *o.SFTPUserNames);
  ASSERT_EQ(back->SFTPPasswords.size(), 3u);
  EXPECT_TRUE(back->SFTPPasswords[0].EqualsText("pw-alice"));
  EXPECT_TRUE(back->SFTPPasswords[1].IsEmpty());
  EXPECT_TRUE(back->SFTPPasswords[2].EqualsText("pw-carol"));
}

TEST_F(ServiceSettingsTest, PasswordListEndsAtTheFirstMissingIndex) {
  auto stored = [](const char* plain) {
    std::string out;
    EncryptPassword(out, plain, kPasswordModeMachine);
    return out;
  };
  // Index 2 is left out: reading counts up from 0 and stops there, so the entry at 3 is not found.
  Given(Str("SFTPPassword0", stored("zero")) + Str("SFTPPassword1", stored("one")) +
        Str("SFTPPassword3", stored("three")));
  ASSERT_TRUE(ReadSettings());
  ASSERT_EQ(ServiceOptions()->SFTPPasswords.size(), 2u);
  EXPECT_TRUE(ServiceOptions()->SFTPPasswords[1].EqualsText("one"));

  // Four stored, two written: 0 and 1 rewritten, 2 deleted, 3 left behind.
  Given(Str("SFTPPassword0", stored("a")) + Str("SFTPPassword1", stored("b")) +
        Str("SFTPPassword2", stored("c")) + Str("SFTPPassword3", stored("d")));
  TRemoteServiceOptions o = *ServiceOptions();
  o.SFTPPasswords = Passwords({"new0", "new1"});
  WriteSettings(o);
  EXPECT_EQ(Stored("SFTPPassword2"), "");
  // The leftover entry does no harm to the next read, which stops at the deleted index 2.
  EXPECT_NE(Stored("SFTPPassword3"), "");
  ASSERT_TRUE(ReadSettings());
  ASSERT_EQ(ServiceOptions()->SFTPPasswords.size(), 2u);
  EXPECT_TRUE(ServiceOptions()->SFTPPasswords[0].EqualsText("new0"));
}

TEST_F(ServiceSettingsTest, DamagedStoredTextsReadAsEmptyOrLegacy) {
  std::string good;
  EncryptPassword(good, "pw", kPasswordModeMachine);
  std::string inner = good;
  char& digit = inner[inner.size() - 9];  // last digit of the inner checksum
  // Swapping between 0 and 1 makes sure that the digit really changes and is still a digit.
  digit = digit == '0' ? '1' : '0';
  std::string legacy;
  EncryptPassword(legacy, "legacy-pw", kPasswordModeLegacy);
  std::string names;
  EncryptPassword(names, "alice\nbob\n", kPasswordModeMachine);
  Given(Str("SFTPUserNames", names) + Str("SFTPPassword0", inner) + Str("SFTPPassword1", legacy));
  ASSERT_TRUE(ReadSettings());
  const auto o = ServiceOptions();
  EXPECT_EQ(*o->SFTPUserNames, (std::vector<std::string>{"alice", "bob"}));
  ASSERT_EQ(o->SFTPPasswords.size(), 2u);
  // The entry stays in the list as an empty password, so the one after it keeps index 1 and still
  // belongs to the second user.
  EXPECT_TRUE(o->SFTPPasswords[0].IsEmpty()) << "a changed inner checksum gives no password";
  EXPECT_TRUE(o->SFTPPasswords[1].EqualsText("legacy-pw"));
}

TEST_F(ServiceSettingsTest, BuiltInKeySettingIsUsedForQTexts) {
  SetBuiltInPasswordKeyText("a site-specific built-in key");
  std::string stored;
  EncryptPassword(stored, "pw", kPasswordModeBuiltIn);
  Given(Str("SFTPPassword0", stored));
  ASSERT_TRUE(ReadSettings());
  // The read without BuiltInPasswordKey has replaced the key set above by the default one. A text
  // that does not fit the key gives an empty password, not an exception.
  EXPECT_TRUE(ServiceOptions()->SFTPPasswords[0].IsEmpty()) << "default key does not fit";
  Given(Str("BuiltInPasswordKey", "a site-specific built-in key") + Str("SFTPPassword0", stored));
  ASSERT_TRUE(ReadSettings());
  // The key setting takes effect before the passwords of the same read are decrypted.
  EXPECT_TRUE(ServiceOptions()->SFTPPasswords[0].EqualsText("pw"));
}

TEST_F(ServiceSettingsTest, SftpNamesAndPasswordsTypedInPlainAreTakenAndStoredEncrypted) {
  std::string legacy, stored;
  EncryptPassword(legacy, "legacy-pw", kPasswordModeLegacy);
  EncryptPassword(stored, "stored-pw", kPasswordModeMachine);
  Given(Str("SFTPUserNames", "alice\nbob\ncarol") + Str("SFTPPassword0", "alice's pw") +
        Str("SFTPPassword1", legacy) + Str("SFTPPassword2", stored) +
        Str("SFTPBaseFolders", "/srv/a\n/srv/b\n/srv/c"));
  // This read also writes: names and passwords found in plain are replaced in the file by their
  // encrypted form.
  ASSERT_TRUE(ReadSettings());
  const auto o = ServiceOptions();
  EXPECT_EQ(*o->SFTPUserNames, (std::vector<std::string>{"alice", "bob", "carol"}));
  ASSERT_EQ(o->SFTPPasswords.size(), 3u);
  EXPECT_TRUE(o->SFTPPasswords[0].EqualsText("alice's pw"));
  EXPECT_TRUE(o->SFTPPasswords[1].EqualsText("legacy-pw"));
  EXPECT_TRUE(o->SFTPPasswords[2].EqualsText("stored-pw"));
  // The typed values are now stored encrypted; the others are as they were.
  const std::string file = ReadFile(file_);
  // The form with &apos; is searched too, because the XML writer may escape the apostrophe and the
  // plain search would then miss it.
  for (const char* secret : {"alice", "alice's pw", "alice&apos;s pw"}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << secret << "\n" << file;
  }
  EXPECT_EQ(Stored("SFTPUserNames").rfind("XAMGZ", 0), 0u);
  EXPECT_EQ(Stored("SFTPPassword0").rfind("XAMGZ", 0), 0u);
  // Entries that were already encrypted, in the older form too, must keep their exact text.
  EXPECT_EQ(Stored("SFTPPassword1"), legacy);
  EXPECT_EQ(Stored("SFTPPassword2"), stored);
  // And read back the same.
  InitializeServiceSettings();
  ASSERT_TRUE(ReadSettings());
  EXPECT_EQ(*ServiceOptions()->SFTPUserNames, (std::vector<std::string>{"alice", "bob", "carol"}));
  EXPECT_TRUE(ServiceOptions()->SFTPPasswords[0].EqualsText("alice's pw"));

  // Under the older key nothing is written.
  Given(Str("SFTPUserNames", "dave") + Str("SFTPPassword0", "dave-pw"), "Halvemoor");
  ASSERT_TRUE(ReadSettings());
  EXPECT_EQ(*ServiceOptions()->SFTPUserNames, std::vector<std::string>{"dave"});
  EXPECT_TRUE(ServiceOptions()->SFTPPasswords[0].EqualsText("dave-pw"));
  // The password is used from memory, and its plain text stays in the file.
  EXPECT_NE(ReadFile(file_).find("dave-pw"), std::string::npos);
}

}  // namespace
}  // namespace vantorell
