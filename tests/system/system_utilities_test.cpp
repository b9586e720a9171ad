/*
 * Tests the start-up names, the file routines reached through FoundationHooks, the program path
 * and the choice of which start-up exceptions get reported. The tests rely on the system module
 * being started and the hooks being filled before they run. The temporary folder and the cancel
 * text are process-wide settings, so the test that changes them saves the old values and puts them
 * back.
 */
#include "system/system_utilities.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include "foundation/environment.h"
#include "foundation/exceptions.h"
#include "foundation/foundation_hooks.h"
#include "foundation/thread_report.h"
#include "support/temp_dir.h"
#include "system/file_api.h"
#include "system/host_utils.h"

namespace vantorell {
namespace {

VANTORELL_EXCEPTION(EPrepException, SoftException);

TEST(SystemUtilities, StartUpFindsTheNames) {
  // The test program's environment ran the system module's start-up.
  EXPECT_FALSE(ProcessUserName().empty());
  EXPECT_FALSE(ProcessComputerName().empty());
}

TEST(SystemUtilities, FilledHooksReachTheSystemRoutines) {
  test::TempDir dir;
  for (const char* name : {"a.rep", "b.rep", "c.rep"}) dir.Write(name, "x");
  EXPECT_GT(FoundationHooks.ReportFreeDiskSpace.load()(dir.path()), 0);
  EXPECT_EQ(FoundationHooks.ReportFreeDiskSpace.load()(dir / "missing"), 0);
  // One of the three files is kept. The loop below counts the files that still report their size
  // of 1 byte, so it does not matter which one survived.
  EXPECT_EQ(FoundationHooks.ReportKeepNewest.load()(1, dir / "*.rep"), 1);
  int left = 0;
  for (const char* name : {"a.rep", "b.rep", "c.rep"}) {
    if (FoundationHooks.ReportFileSize.load()(dir / name) == 1) ++left;
  }
  EXPECT_EQ(left, 1);
  // The host utilities' computer name is the one start-up found.
  EXPECT_EQ(GetComputerName(), ProcessComputerName());
}

TEST(SystemUtilities, ProgramStartedThroughALinkKnowsItsRealPath) {
  test::TempDir dir;
  const std::string link = dir / "probe-link";
  ASSERT_EQ(symlink(VANTORELL_SYSTEM_PROBE, link.c_str()), 0);
  // popen hands the line to a shell; the single quotes keep a folder name with spaces in one
  // piece.
  FILE* p = popen(("'" + link + "' program-path").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096] = "";
  ASSERT_NE(fgets(buf, sizeof(buf), p), nullptr);
  EXPECT_EQ(pclose(p), 0);
  char real[4096];
  ASSERT_NE(realpath(VANTORELL_SYSTEM_PROBE, real), nullptr);
  // fgets keeps the line break that the probe prints after the path.
  EXPECT_EQ(std::string(buf), std::string(real) + "\n");
  EXPECT_EQ(ResolveProgramPath(link), real);
  EXPECT_EQ(ResolveProgramPath(real), real);
}

TEST(SystemUtilities, StartUpExceptionsThatAreNotReported) {
  // Reports go to the exception log in the temporary folder.
  test::TempDir temp;
  const UnicodeString old_temp = GetConfiguredTempFolder();
  SetConfiguredTempFolder(Utf8Decode(temp.path()));
  EXPECT_FALSE(HandleUnitInitException(EPrepException("prepared"), "Test"));
  EXPECT_FALSE(HandleUnitInitException(SoftException("Cannot access /x"), "Test"));
  // The same class with a different text is reported, so being a SoftException is not enough to
  // stay silent.
  EXPECT_TRUE(HandleUnitInitException(SoftException("anything else"), "Test"));
  EXPECT_TRUE(HandleUnitInitException(std::runtime_error("plain"), "Test"));
  const RawByteString old = OperationCanceledText();
  SetOperationCanceledText("Operation Canceled");
  // The cancel text is recognised inside a longer message, here after "Copy: ".
  EXPECT_FALSE(HandleUnitInitException(SoftException("Copy: Operation Canceled"), "Test"));
  SetOperationCanceledText(old);
  SetConfiguredTempFolder(old_temp);
}

}  // namespace
}  // namespace vantorell
