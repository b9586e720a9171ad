/*
 * Checks where the machine identifier comes from: a NAS configuration file in mode 2, then a list
 * of identifier files, then a fallback. The table writes the files for each row, points the
 * sources at them and compares the answer. Sources and overrides are shared by the whole process,
 * so the fixture resets them after each test.
 */
#include "system/machine_id.h"

#include <gtest/gtest.h>

#include "seams/system_seams.h"
#include "support/temp_dir.h"

namespace vantorell {
namespace {

class MachineIDTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetMachineIDSources("", {});
    SetFallbackMachineID("");
    SetBuiltInKeyGUID("");
  }
  test::TempDir dir_;
};

TEST_F(MachineIDTest, SourcesInOrder) {
  struct Case {
    const char* nas_conf;  // nullptr: no such file
    const char* first;     // nullptr: no such file
    const char* second;
    int mode;
    const char* want;
  };
  // A blank file, or one with nothing after "=", passes the search on to the next source.
  // Otherwise the text after "=" counts, or the whole text if there is none, trimmed: " key =
  // serial-1 " gives "serial-1". Mode 1 leaves the NAS file out even when it holds a serial
  // number.
  const Case cases[] = {
      {nullptr, nullptr, "0123456789abcdef0123456789abcdef\n", 1,
       "0123456789abcdef0123456789abcdef"},
      {nullptr, "", " key = serial-1 \n", 1, "serial-1"},
      {nullptr, "   \n", "second\n", 2, "second"},
      {"a=1\nSerialNumber = NAS12345\nb=2\n", "file", nullptr, 2, "NAS12345"},
      {"a=1\nSerialNumber = NAS12345\nb=2\n", "file", nullptr, 1, "file"},
      {"SerialNumber = NAS12345\n", "file", nullptr, 2, "file"},  // no line feed after trim
      {"SerialNumber = AB\nx\n", "file", nullptr, 2, "file"},     // line feed too early
      {"no serial here\n", "file", nullptr, 2, "file"},
      {nullptr, nullptr, nullptr, 2, kDefaultFallbackMachineID},
      {nullptr, "=", "", 1, kDefaultFallbackMachineID},
  };
  for (const Case& c : cases) {
    const std::string nas = dir_ / "nas.conf";
    const std::string f1 = dir_ / "id1";
    const std::string f2 = dir_ / "id2";
    // Files of the row before would otherwise answer for a row that wants them missing.
    for (const auto& p : {nas, f1, f2}) std::remove(p.c_str());
    if (c.nas_conf) dir_.Write("nas.conf", c.nas_conf);
    if (c.first) dir_.Write("id1", c.first);
    if (c.second) dir_.Write("id2", c.second);
    SetMachineIDSources(nas, {f1, f2});
    EXPECT_EQ(GetMachineID(c.mode), c.want) << c.want;
  }
}

TEST_F(MachineIDTest, InstallationIdentifiersCanBeOverridden) {
  // Neither source exists, so the fallback itself is what comes back.
  SetMachineIDSources(dir_ / "none", {dir_ / "none"});
  EXPECT_EQ(GetMachineID(1), "C4F07A29-91DE-47B3-A6D8-5E13B0F2C7D4");
  EXPECT_EQ(GetBuiltInKeyGUID(), "5E2C91F0-6D3A-4E87-9F1B-27D0C6A4E953");
  SetFallbackMachineID("11111111-2222-3333-4444-555555555555");
  SetBuiltInKeyGUID("66666666-7777-8888-9999-AAAAAAAAAAAA");
  EXPECT_EQ(GetMachineID(2), "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(GetBuiltInKeyGUID(), "66666666-7777-8888-9999-AAAAAAAAAAAA");
  SetFallbackMachineID("");
  EXPECT_EQ(GetFallbackMachineID(), kDefaultFallbackMachineID);
}

}  // namespace
}  // namespace vantorell
