/*
 * Pins the console line an exception writes when it is built, the class name found for a caught
 * object, and the soft rule, which goes by type, by name and by message. The classes declared here
 * exist for their names, some matching the rule and some just missing it. Tables of small
 * functions build or throw one object per row, with standard output captured so that echoes can be
 * compared or dropped. Promise, which throws for an empty hook, is checked last.
 */
#include "foundation/exceptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "support/console_text.h"

namespace vantorell {
namespace {

// Classes known only by name, as the platform libraries' would be.
VANTORELL_EXCEPTION(EIB_Failure, EBaseException);
// The soft prefix ends in an underscore, so this name and EIB below miss it, while EIB_Failure
// matches.
VANTORELL_EXCEPTION(EIBXFailure, EBaseException);
VANTORELL_EXCEPTION(EIB, EBaseException);
VANTORELL_EXCEPTION(ETcpSocketBroken, EBaseException);
// Differs from the class above only in the small s, which is enough to miss "Socket".
VANTORELL_EXCEPTION(ETcpsocketBroken, EBaseException);
VANTORELL_EXCEPTION(Socket, EBaseException);
VANTORELL_EXCEPTION(EIdReadTimeout, EBaseException);
VANTORELL_EXCEPTION(EIdConnClosedGracefully, EBaseException);
// The small i makes it miss the EId prefix.
VANTORELL_EXCEPTION(EidLowerCase, EBaseException);
VANTORELL_EXCEPTION(EThreadKilledException, EBaseException);
VANTORELL_EXCEPTION(EZFException, EBaseException);
VANTORELL_EXCEPTION(EClipboardException, EBaseException);
VANTORELL_EXCEPTION(EDBEditError, EBaseException);
VANTORELL_EXCEPTION(EStreamVerifyError, EBaseException);
VANTORELL_EXCEPTION(ENetSocketError, EBaseException);
VANTORELL_EXCEPTION(TWebServerException, EBaseException);
// One letter away from the listed TWebServerException, since listed names must match in full.
VANTORELL_EXCEPTION(EWebServerException, EBaseException);
VANTORELL_EXCEPTION(EZFExceptionX, EBaseException);
// A descendant of ESeriousError: it echoes under its own name and stays hard like its base.
VANTORELL_EXCEPTION(ECompressError, ESeriousError);
VANTORELL_EXCEPTION(RkUtilsException, RkException);
// Soft by type, whatever their names say.
VANTORELL_EXCEPTION(ETransferFailed, SoftException);
VANTORELL_EXCEPTION(EDateParse, EConvertError);

TEST(Exceptions, ConstructionEchoesTheClassNameAndMessage) {
  struct Case {
    // Builds the object without throwing it, so a console line can only come from construction.
    std::function<void()> make;
    const char* echo;  // nullptr: no console line
  };
  // Being soft does not decide the echo: SoftException and ERkAccessDenied print a line, while
  // EFolderDoesNotExist and EConvertError, soft as well, print none.
  const Case cases[] = {
      {[] { RkException e("plain"); }, "RkException: plain"},
      {[] { RkUtilsException e("own class"); }, "RkUtilsException: own class"},
      {[] { ECompressError e("deep"); }, "ECompressError: deep"},
      {[] { SoftException e("soft"); }, "SoftException: soft"},
      {[] { ERkFTPError e("transfer"); }, "ERkFTPError: transfer"},
      {[] { ERkAccessDenied e("denied"); }, "ERkAccessDenied: denied"},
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
      // The clock time at the start changes from run to run, so it is masked before the
      // comparison.
      EXPECT_EQ(test::MaskTimes(out), "hh:nn:ss " + std::string(c.echo) + "\n");
    }
  }
}

TEST(Exceptions, ClassNamesAndTheSoftRule) {
  struct Case {
    std::function<void()> raise;
    const char* name;
    bool soft;
  };
  // One reason is enough to be soft: RkException is hard by class but soft with the exact cancel
  // message, and ETcpSocketBroken is soft by its name alone. The rule by type covers descendants
  // whatever they are called, as ETransferFailed and EDateParse show; a listed name does not cover
  // longer names, so EZFExceptionX stays hard.
  const Case cases[] = {
      // By type: SoftException and conversion errors with their descendants.
      {[] { throw SoftException("x"); }, "SoftException", true},
      {[] { throw ETransferFailed("x"); }, "ETransferFailed", true},
      {[] { throw EFolderDoesNotExist("x"); }, "EFolderDoesNotExist", true},
      {[] { throw EConvertError("x"); }, "EConvertError", true},
      {[] { throw EDateParse("x"); }, "EDateParse", true},
      // Not soft, although in the system's own tree.
      {[] { throw RkException("x"); }, "RkException", false},
      {[] { throw ESeriousError("x"); }, "ESeriousError", false},
      {[] { throw ECompressError("x"); }, "ECompressError", false},
      {[] { throw PromiseException("x"); }, "PromiseException", false},
      // By a name prefix.
      {[] { throw EIB_Failure("x"); }, "EIB_Failure", true},
      {[] { throw EIBXFailure("x"); }, "EIBXFailure", false},
      {[] { throw EIB("x"); }, "EIB", false},
      // By one of the listed names, compared exactly.
      {[] { throw ERkAccessDenied("x"); }, "ERkAccessDenied", true},
      {[] { throw EClipboardException("x"); }, "EClipboardException", true},
      {[] { throw EDBEditError("x"); }, "EDBEditError", true},
      {[] { throw EZFException("x"); }, "EZFException", true},
      {[] { throw EZFExceptionX("x"); }, "EZFExceptionX", false},
      {[] { throw EStreamVerifyError("x"); }, "EStreamVerifyError", true},
      {[] { throw EReadError("x"); }, "EReadError", true},
      {[] { throw EWriteError("x"); }, "EWriteError", true},
      {[] { throw ENetSocketError("x"); }, "ENetSocketError", true},
      {[] { throw TWebServerException("x"); }, "TWebServerException", true},
      {[] { throw EWebServerException("x"); }, "EWebServerException", false},
      {[] { throw EFOpenError("x"); }, "EFOpenError", true},
      {[] { throw EThreadKilledException("x"); }, "EThreadKilledException", true},
      // Other stream errors are hard.
      {[] { throw EFCreateError("x"); }, "EFCreateError", false},
      {[] { throw EStreamError("x"); }, "EStreamError", false},
      {[] { throw EListError("x"); }, "EListError", false},
      {[] { throw EOSError("x"); }, "EOSError", false},
      // "EId" at the start and "Socket" anywhere, case-sensitive.
      {[] { throw EIdReadTimeout("x"); }, "EIdReadTimeout", true},
      {[] { throw EIdConnClosedGracefully("x"); }, "EIdConnClosedGracefully", true},
      {[] { throw EidLowerCase("x"); }, "EidLowerCase", false},
      {[] { throw ETcpSocketBroken("x"); }, "ETcpSocketBroken", true},
      {[] { throw Socket("x"); }, "Socket", true},
      {[] { throw ETcpsocketBroken("x"); }, "ETcpsocketBroken", false},
      // The cancel message, exactly.
      {[] { throw RkException("Operation Canceled"); }, "RkException", true},
      {[] { throw RkException("Operation Canceled."); }, "RkException", false},
      {[] { throw std::runtime_error("Operation Canceled"); }, "Exception", true},
      {[] { throw std::runtime_error("Operation Canceled."); }, "Exception", false},
      {[] { throw std::runtime_error("operation canceled"); }, "Exception", false},
      // Errors of the standard library are programming errors.
      {[] { throw std::out_of_range("vector index"); }, "Exception", false},
      {[] { throw std::invalid_argument("stoi"); }, "Exception", false},
  };
  // Some of the objects thrown below echo to the console; the text is captured only to keep it out
  // of the test output and is dropped after the loop.
  testing::internal::CaptureStdout();
  for (const auto& c : cases) {
    try {
      c.raise();
      ADD_FAILURE() << c.name << " not thrown";
    } catch (const std::exception& e) {
      // Caught by reference, the object keeps its real class, which the name and type checks need.
      // Exceptions of the standard library go by the common name "Exception".
      EXPECT_STREQ(ExceptionClassName(e), c.name);
      EXPECT_EQ(IsSoftException(e), c.soft) << c.name << ": " << e.what();
    }
  }
  testing::internal::GetCapturedStdout();
}

TEST(Exceptions, TheCancelTextIsTheProgramsCurrentOne) {
  const RawByteString saved = OperationCanceledText();
  SetOperationCanceledText("Vorgang abgebrochen");
  const std::runtime_error translated("Vorgang abgebrochen");
  const std::runtime_error english("Operation Canceled");
  // Judged while the other text is set and kept in variables, so that the saved text is back
  // before the checks run.
  const bool translated_soft = IsSoftException(translated);
  const bool english_soft = IsSoftException(english);
  SetOperationCanceledText(saved);
  EXPECT_TRUE(translated_soft);
  EXPECT_FALSE(english_soft);
  // The same object, hard a moment ago, is soft again: the text is compared at each call, not when
  // the object is made.
  EXPECT_TRUE(IsSoftException(english));
}

TEST(Exceptions, PromiseBreaksOnlyOnAnEmptyHook) {
  void (*pointer)() = nullptr;
  std::function<int(int)> function;
  testing::internal::CaptureStdout();
  // This first broken promise writes its line too, which is why the captured text holds two in the
  // end.
  EXPECT_THROW(Promise(pointer), PromiseException);
  try {
    Promise(function);
    ADD_FAILURE() << "an empty std::function kept its promise";
  } catch (const PromiseException& e) {
    EXPECT_STREQ(e.what(), "Broken Promise");
    EXPECT_STREQ(e.ClassName(), "PromiseException");
    EXPECT_FALSE(IsSoftException(e));
  }
  // Written straight to standard output: no time prefix, no repeat
  // suppression.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Broken Promise\nBroken Promise\n");

  // A lambda without captures converts to the plain pointer; filled hooks pass without an
  // exception or a line.
  pointer = [] {};
  function = [](int v) { return v; };
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(Promise(pointer));
  EXPECT_NO_THROW(Promise(function));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace vantorell
