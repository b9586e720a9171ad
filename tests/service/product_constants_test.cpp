#include "service/product_constants.h"

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/environment.h"
#include "service/shared_parameters.h"

namespace vantorell {
namespace {

TEST(ProductConstants, SuffixFormsAndWorkFolder) {
  const RawByteString old_name = ApplicationFolderName;
  ApplicationFolderName = "Other";
  InitializeProductConstants();
  EXPECT_EQ(ApplicationFolderName, "Vantorell");
  ApplicationFolderName = old_name;
  EXPECT_EQ(TempSuffixPlain(), u".$vantorell");
  EXPECT_EQ(TempSuffixUpper(), u".$VANTORELL");
  EXPECT_EQ(TempSuffixMask(), u"*.$vantorell");
  EXPECT_EQ(ProductWorkFolder(), "%APPWORKDIR%/Vantorell");
}

TEST(SharedParameters, TablesDecodeToTheirTexts) {
  TSharedParameters table;
  InitSharedParameters(table, 6);
  EXPECT_EQ(table.Count, 6);
  ASSERT_EQ(table.Entries.size(), 2u);
  // Entry numbers whose scaled doubles carry known bytes.
  const double factor_probe = 0.3183098861837907 * 1000.0;
  unsigned char bytes[8];
  std::memcpy(bytes, &factor_probe, 8);
  SetSharedParameter(table, 0, 1000, {7, 6, 5, 4});
  SetSharedParameter(table, 1, 1000, {0, 1, 2, 3});
  SetSharedParameter(table, 2, 1, {0, 0, 0, 0});  // outside the table: ignored
  const std::string text = DecodeSharedParameters(table);
  ASSERT_EQ(text.size(), 6u);
  const unsigned char want[6] = {bytes[7], bytes[6], bytes[5], bytes[4], bytes[0], bytes[1]};
  EXPECT_EQ(0, std::memcmp(text.data(), want, 6));

  InitSharedParameters(table, 0);
  EXPECT_TRUE(table.Entries.empty());
  EXPECT_EQ(DecodeSharedParameters(table), "");
}

TEST(SharedParameters, BuiltInKeyTextIsFixed) {
  // Stored "XAMGQ" texts depend on this exact value; it is also the
  // documented default of the BuiltInPasswordKey setting.
  EXPECT_EQ(BuildBuiltInKeyText(), "grHDD6RyTFbgzCLCkaQhe93yrJxJdZB5hJDbLQR3");
}

}  // namespace
}  // namespace vantorell
