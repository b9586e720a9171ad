/*
 * Checks how TCommandLine reads a parameter list. The first test feeds a table of lists to
 * CheckOptions and compares the exact error text. The second asks HasOption, GetOptionValue and
 * Param about fixed lists, without calling CheckOptions first.
 */
#include "service/command_line.h"

#include <gtest/gtest.h>

namespace vantorell {
namespace {

struct OptionCase {
  std::vector<RawByteString> params;
  // Empty means that CheckOptions accepts the parameters.
  RawByteString error;
};

TEST(CommandLineTest, FirstErrorTexts) {
  const OptionCase cases[] = {
      {{}, ""},
      {{"start"}, ""},
      {{"-v"}, ""},
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"-c", "/x/settings.xml", "status"}, ""},
      {{"-c/x/settings.xml"}, ""},
      {{"DEBUG", "/RKCP", "-"}, ""},
      {{"-c"}, "Option at position 1 needs an argument : c"},
      {{"stop", "-c"}, "Option at position 2 needs an argument : c"},
      {{"-x"}, "Invalid option at position 1: \"x\""},
      {{"--version"}, "Invalid option at position 1: \"version\""},
      {{"--help=yes"}, "Option at position 1 does not allow an argument: help"},
      {{"-hv"}, "Option at position 1 does not allow an argument: h"},
      // The check stops at the first error.
      {{"-v", "-q", "-c"}, "Invalid option at position 2: \"q\""},
      // "--" ends the options.
      {{"--", "-x"}, ""},
  };
  for (const OptionCase& c : cases) {
    RawByteString joined;
    for (const auto& p : c.params) joined += p + " ";
    // The joined parameters only label a failure, since the loop gives every case the same source
    // line.
    EXPECT_EQ(TCommandLine(c.params).CheckOptions(), c.error) << joined;
  }
}

TEST(CommandLineTest, OptionsAndValues) {
  const TCommandLine a({"status", "-c", "/etc/v.xml", "-v"});
  EXPECT_TRUE(a.HasOption('c'));
  EXPECT_TRUE(a.HasOption('v'));
  EXPECT_FALSE(a.HasOption('h', "help"));
  EXPECT_EQ(a.GetOptionValue('c'), "/etc/v.xml");
  EXPECT_EQ(a.Param(1), "status");
  // Positions count from 1, and one past the end gives an empty string instead of failing.
  EXPECT_EQ(a.Param(9), "");

  // The value of "-c" is the next parameter, even when it starts with "-".
  const TCommandLine b({"-c", "-v"});
  EXPECT_EQ(b.GetOptionValue('c'), "-v");
  // Taken as the value of "-c", "-v" no longer counts as an option.
  EXPECT_FALSE(b.HasOption('v'));

  const TCommandLine c({"--help", "-cfirst", "-c", "second"});
  EXPECT_TRUE(c.HasOption('h', "help"));
  // The value may be attached to the letter, and the first of two "-c" options wins.
  EXPECT_EQ(c.GetOptionValue('c'), "first");
  // An option given first selects no mode.
  EXPECT_EQ(c.Param(1), "--help");
}

}  // namespace
}  // namespace vantorell
