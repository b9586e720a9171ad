#include "foundation/exceptions.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/console_text.h"

namespace vantorell {
namespace {

// Classes known only by name, as the platform libraries' would be.
VANTORELL_EXCEPTION(EIB_Failure, EBaseException);
VANTORELL_EXCEPTION(EIBXFailure, EBaseException);
VANTORELL_EXCEPTION(ETcpSocketBroken, EBaseException);
VANTORELL_EXCEPTION(ETcpsocketBroken, EBaseException);
VANTORELL_EXCEPTION(EIdReadTimeout, EBaseException);
VANTORELL_EXCEPTION(EThreadKilledException, EBaseException);
VANTORELL_EXCEPTION(EZFException, EBaseException);
VANTORELL_EXCEPTION(ECompressError, ESeriousError);
VANTORELL_EXCEPTION(RkUtilsException, RkException);

TEST(Exceptions, ConstructionEchoesTheClassNameAndMessage) {
  struct Case {
    std::function<void()> make;
    const char* echo;  // nullptr: no console line
  };
  const Case cases[] = {
      {[] { RkException e("plain"); }, "RkException: plain"},
      {[] { RkUtilsException e("own class"); }, "RkUtilsException: own class"},
      {[] { ECompressError e("deep"); }, "ECompressError: deep"},
      {[] { SoftException e("soft"); }, "SoftException: soft"},
      {[] { ERkFTPError e("transfer"); }, "ERkFTPError: transfer"},
      {[] { EFolderDoesNotExist e("missing folder"); }, nullptr},
      {[] { PromiseException e("Broken Promise"); }, nullptr},
      {[] { EConvertError e("not a number"); }, nullptr},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    c.make();
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.echo == nullptr) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(test::MaskTimes(out), "hh:nn:ss " + std::string(c.echo) + "\n");
    }
  }
}

TEST(Exceptions, SoftRuleGoesByTypeNameAndMessage) {
  struct Case {
    std::function<void()> raise;
    bool soft;
  };
  const Case cases[] = {
      {[] { throw EIB_Failure("x"); }, true},
      {[] { throw EIBXFailure("x"); }, false},
      {[] { throw ETcpSocketBroken("x"); }, true},
      {[] { throw ETcpsocketBroken("x"); }, false},
      {[] { throw EIdReadTimeout("x"); }, true},
      {[] { throw EThreadKilledException("x"); }, true},
      {[] { throw EZFException("x"); }, true},
      {[] { throw EFOpenError("x"); }, true},
      {[] { throw EWriteError("x"); }, true},
      {[] { throw ECompressError("x"); }, false},
      {[] { throw EListError("x"); }, false},
      {[] { throw std::runtime_error("Operation Canceled"); }, true},
      {[] { throw std::runtime_error("Operation Canceled."); }, false},
      {[] { throw std::out_of_range("vector index"); }, false},
  };
  testing::internal::CaptureStdout();
  for (size_t i = 0; i < std::size(cases); ++i) {
    try {
      cases[i].raise();
    } catch (const std::exception& e) {
      EXPECT_EQ(IsSoftException(e), cases[i].soft) << i << " " << ExceptionClassName(e);
    }
  }
  testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace vantorell
