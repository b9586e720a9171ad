#pragma once
// The ZIP engine's own exception: a numbered error whose message comes from
// one table of texts ("<text> - Native: 000nn", optionally " - WinErr: n"),
// and the run-time range and overflow errors that the engine's checked
// arithmetic raises. Pure; any thread.
#include <cstdint>
#include <initializer_list>
#include <variant>

#include "foundation/exceptions.h"
#include "foundation/types.h"

namespace vantorell {

// The component base of the archiver: an owner and a Name. A named
// archiver puts its name in front of its error messages; the service's
// archivers have none.
class TZFComponent {
 public:
  explicit TZFComponent(TZFComponent* owner = nullptr) : Owner(owner) {}
  virtual ~TZFComponent() = default;
  TZFComponent* Owner;
  UnicodeString Name;
};

// A value that does not fit its field (a name above 65,535 bytes, an offset
// above 32 bits in a 32-bit field) and an arithmetic overflow: the engine
// ends the operation with these instead of cutting a value.
VANTORELL_EXCEPTION(ERangeError, EBaseException);
VANTORELL_EXCEPTION(EIntOverflow, EBaseException);

// One argument of a message text: "%s" takes a text, "%d" a number.
using TZFFormatArg = std::variant<UnicodeString, int64_t>;

class EZFException : public EBaseException {
 public:
  // A plain message: ErrorCode and MessageIndex 0, no " - Native: " part.
  explicit EZFException(RawByteString msg);
  // The numbered error; the archiver's Name (when set) goes in front.
  EZFException(int32_t error_code, int32_t native_error = 0,
               const TZFComponent* archiver = nullptr);
  EZFException(int32_t error_code, std::initializer_list<TZFFormatArg> args,
               int32_t native_error = 0, const TZFComponent* archiver = nullptr);

  int32_t MessageIndex = 0;
  int32_t ErrorCode = 0;
  int32_t NativeError = 0;

 private:
  static RawByteString Build(int32_t error_code, std::initializer_list<TZFFormatArg> args,
                             int32_t native_error, const TZFComponent* archiver, bool trace);
};

// The message index of a code (0 for codes outside the table) and the text
// of an index (unformatted).
int32_t ZFMessageIndexOf(int32_t error_code);
const char* ZFMessageText(int32_t message_index);

// Checked helpers: the value as the narrower field type or ERangeError.
uint16_t CheckedWord(int64_t value);
uint32_t CheckedLongWord(int64_t value);
// a + b without wrapping, EIntOverflow otherwise.
int64_t CheckedAdd(int64_t a, int64_t b);

}  // namespace vantorell
