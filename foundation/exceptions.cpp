/*
 * Gives exceptions a class name and message text and sorts failures into soft and hard.
 * Constructors hand the class name up to the base, where the classification reads it back. That
 * rule tests types first, then names and the message, so renaming a class can change how its
 * failures are reported.
 */
#include "foundation/exceptions.h"

#include <cstdio>
#include <cstring>

#include "foundation/console.h"

namespace vantorell {

RkException::RkException(RawByteString msg, const char* class_name)
    : EBaseException(std::move(msg), class_name) {
  // Goes by the name's text, not the type: a subclass of EFolderDoesNotExist passing its own name
  // is echoed.
  if (std::strcmp(class_name, "EFolderDoesNotExist") != 0) {
    WriteConsoleLine(RawByteString(class_name) + ": " + Message(), false);
  }
}

const char* ExceptionClassName(const std::exception& e) noexcept {
  if (const auto* b = dynamic_cast<const EBaseException*>(&e)) return b->ClassName();
  return "Exception";
}

RawByteString ExceptionMessage(const std::exception& e) { return e.what(); }

namespace {
// Built on first use, so it also works during static initialization; setting it changes the text
// behind references already handed out.
RawByteString& CanceledText() {
  static RawByteString text = "Operation Canceled";
  return text;
}
}  // namespace

const RawByteString& OperationCanceledText() { return CanceledText(); }
void SetOperationCanceledText(RawByteString text) { CanceledText() = std::move(text); }

bool IsSoftException(const std::exception& e) noexcept {
  if (dynamic_cast<const SoftException*>(&e)) return true;
  // Conversion errors (text to number or date) are EConvertError. The
  // standard library's out_of_range and invalid_argument also come from
  // programming errors (at(), bitset), so they do not count.
  if (dynamic_cast<const EConvertError*>(&e)) return true;
  // A standard library exception is named "Exception" here, which matches no name below; only the
  // cancel text can make it soft.
  const std::string name = ExceptionClassName(e);
  if (name.compare(0, 4, "EIB_") == 0) return true;
  static const char* const kSoftNames[] = {
      "EIdConnClosedGracefully", "EClipboardException", "EDBEditError", "EZFException",
      "EStreamVerifyError",      "EReadError",          "EWriteError",  "ENetSocketError",
      "ERkAccessDenied",         "TWebServerException"};
  for (const char* n : kSoftNames) {
    if (name == n) return true;
  }
  // Building the text on first use can throw, which must not leave a noexcept function.
  try {
    if (OperationCanceledText() == e.what()) return true;
  } catch (...) {
  }
  if (name == "EFOpenError" || name == "EThreadKilledException") return true;
  if (name.compare(0, 3, "EId") == 0) return true;
  return name.find("Socket") != std::string::npos;
}

void BrokenPromise() {
  // Flushed before the throw, so the line is out even if nobody catches it.
  std::fputs("Broken Promise\n", stdout);
  std::fflush(stdout);
  throw PromiseException("Broken Promise");
}

}  // namespace vantorell
