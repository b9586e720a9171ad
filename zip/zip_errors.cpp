/*
 * Turns the engine's numeric error codes into message texts and exceptions, and supplies integer
 * helpers that throw instead of cutting a value. A code selects a message index, the index selects
 * a template, and the template is filled with the arguments before the archiver's name, the code
 * and the native error are put around it. Both lookups fall back to entry 0, so an unknown code
 * still gives a usable message. The text is built before the exception object exists, from the
 * constructor's arguments alone.
 */
#include "zip/zip_errors.h"

#include <cstdio>
#include <limits>

#include "foundation/checkpoints.h"

namespace vantorell {
namespace {

// Message index of every code 0..70.
constexpr int32_t kCodeCount = 71;
// The position is the code and the value is an index into kTexts, so it must stay below
// kTextCount. Several codes may share a text: 65 and 66 both give 39, the full disk. If kCodeCount
// grows without a new entry here, the added code reads as 0, "Unknown error".
constexpr int8_t kCodeIndex[kCodeCount] = {
    0,  1,  1,  1,  1,  2, 3, 1,  4,  5,  5,  6,  6,  7,  7,  6,  1,  8,  6,  9,  10, 1,  11, 9,
    1,  11, 13, 14, 15, 5, 6, 6,  16, 12, 17, 18, 19, 20, 6,  21, 22, 23, 6,  23, 24, 24, 25, 26,
    27, 28, 29, 30, 31, 6, 6, 32, 33, 27, 34, 34, 35, 36, 37, 38, 38, 39, 39, 40, 41, 42, 43};

constexpr int32_t kTextCount = 44;
// The order is fixed by the indexes in kCodeIndex, so a new text belongs at the end. Literals
// without a comma between them form one entry. With fewer texts than kTextCount the remaining
// pointers would be null, and FormatText reads through them.
const char* const kTexts[kTextCount] = {
    "Unknown error",
    "Index out of bounds",
    "Invalid compression mode. Mode must be in [0-9] range",
    "Unexpected nil pointer",
    "Invalid size or check sum of file or unsupported compression format",
    "File name is blank. Specify appropriate file name",
    "File \"%s\" not found",
    "Archive is not open",
    "SFXStub property is not specified",
    "Cannot create file \"%s\"",
    "Cannot create directory \"%s\"",
    "Internal error. Update is not started",
    "Cannot open file \"%s\"",
    "Cannot proceed when update is not ended. Preceding EndUpdate call is required.",
    "Cannot delete file \"%s\"",
    "In-memory archive can be created only",
    "File is open in read-only mode",
    "Invalid compressed size, rfs.size = %d, count = %d",
    "Invalid archive file.",
    "Cannot create output file. Probably file is locked by another process. FileName = '%s'.",
    "Archive is open. You should close it beore performing this operation.",
    "Unable to create directory",
    "Cannot find 64-bit directory end record",
    "Cannot compress file '%s'. Zip64 mode is not enabled",
    "Cannot open archive file. Opening aborted or invalid file",
    "Write to stream error",
    "Cannot place SFX stub on volume. Volume size limit is too small",
    "Archive is damaged. Open failed",
    "MakeSFX is not allowed for splitted or spanned archives. Set SFXStub before archive "
    "creation instead of MakeSFX",
    "Archive already has SFX stub",
    "Multi-volume archive is not allowed for custom stream",
    "Multi-spanned archive is not allowed for modification. Use BeginUpdate/EndUpdate methods "
    "to add files several times",
    "Deflate64 compression method is not supported",
    "MakeSFX error",
    "Hashed list of file names is invalid",
    "Cannot delete folder \"%s\"",
    "File name is too long: \r\n\"%s\"",
    "Multiple transactions are not supported for multi-volume archives",
    "Invalid InitVector index = %d. Index should be >= 0 and < %d",
    "Disk is full. There is not enough free space on disk.",
    "Invalid password. Cannot decompress encrypted file.",
    "Archive has more than %d entries",
    "Archive entries \"%s\" and \"%s\" share data (overlapping entries are refused)",
    "Not enough free space in \"%s\": %d bytes to extract, %d bytes may be used",
};

// Replaces "%s" and "%d" in order with the arguments; "%%" is a percent sign.
// A missing argument leaves the placeholder as it is.
RawByteString FormatText(const char* text, std::initializer_list<TZFFormatArg> args) {
  RawByteString out;
  auto next = args.begin();
  for (const char* p = text; *p != 0; ++p) {
    // The argument's own type decides how it is written, not the letter after the percent sign.
    // Only the template is scanned, so a file name that contains "%d" is inserted unchanged and
    // uses up no argument.
    if (*p == '%' && (p[1] == 's' || p[1] == 'd') && next != args.end()) {
      if (const auto* s = std::get_if<UnicodeString>(&*next)) {
        out += Utf8Encode(*s);
      } else {
        out += std::to_string(std::get<int64_t>(*next));
      }
      ++next;
      ++p;
    } else if (*p == '%' && p[1] == '%') {
      out += '%';
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

}  // namespace

int32_t ZFMessageIndexOf(int32_t error_code) {
  // Code 70 is the last with an entry; 71 and -1 both give 0.
  if (error_code < 0 || error_code >= kCodeCount) return 0;
  return kCodeIndex[error_code];
}

const char* ZFMessageText(int32_t message_index) {
  if (message_index < 0 || message_index >= kTextCount) return kTexts[0];
  return kTexts[message_index];
}

// Code 12 with the argument a.txt and native error 2 gives: File "a.txt" not found - Native: 00012
// - WinErr: 2. A native error of 0 counts as none and leaves out the last part.
RawByteString EZFException::Build(int32_t error_code, std::initializer_list<TZFFormatArg> args,
                                  int32_t native_error, const TZFComponent* archiver, bool trace) {
  RawByteString text = FormatText(ZFMessageText(ZFMessageIndexOf(error_code)), args);
  if (archiver != nullptr && !archiver->Name.empty()) {
    text = Utf8Encode(archiver->Name) + ": " + text;
  }
  char code[32];
  // Pads with spaces to five places, which the loop turns into zeros: 12 becomes 00012, and -5
  // becomes 000-5. Longer numbers are not cut, and the buffer holds any 32-bit value.
  std::snprintf(code, sizeof code, "%5d", error_code);
  for (char* c = code; *c != 0; ++c) {
    if (*c == ' ') *c = '0';
  }
  text += " - Native: ";
  text += code;
  if (native_error != 0) text += " - WinErr: " + std::to_string(native_error);
  if (trace && GetThreadTrace()) WriteThreadTrace("Raising Zip Exception: " + text);
  return text;
}

EZFException::EZFException(RawByteString msg) : EBaseException(std::move(msg), "EZFException") {}

// Passes no arguments, so a template with placeholders keeps them in the message. This constructor
// writes the message to the thread's trace.
EZFException::EZFException(int32_t error_code, int32_t native_error, const TZFComponent* archiver)
    : EBaseException(Build(error_code, {}, native_error, archiver, true), "EZFException"),
      MessageIndex(ZFMessageIndexOf(error_code)),
      ErrorCode(error_code),
      NativeError(native_error) {}

// Unlike the constructor without arguments, this one writes no trace line, so a caller that wants
// one must write it.
EZFException::EZFException(int32_t error_code, std::initializer_list<TZFFormatArg> args,
                           int32_t native_error, const TZFComponent* archiver)
    : EBaseException(Build(error_code, args, native_error, archiver, false), "EZFException"),
      MessageIndex(ZFMessageIndexOf(error_code)),
      ErrorCode(error_code),
      NativeError(native_error) {}

uint16_t CheckedWord(int64_t value) {
  // The test is made on the 64-bit value, before the cast: 65535 passes, while 65536 throws
  // instead of becoming 0.
  if (value < 0 || value > 0xFFFF) throw ERangeError("Range check error");
  return static_cast<uint16_t>(value);
}

uint32_t CheckedLongWord(int64_t value) {
  // 0xFFFFFFFF itself passes, though in a directory item's size and offset fields it is the Zip64
  // sentinel. A caller that must tell the two apart has to test for it.
  if (value < 0 || value > 0xFFFFFFFFLL) throw ERangeError("Range check error");
  return static_cast<uint32_t>(value);
}

int64_t CheckedAdd(int64_t a, int64_t b) {
  int64_t r;
  // The builtin reports overflow in either direction without the undefined behaviour of a plain
  // signed addition. On overflow r holds the wrapped sum and is dropped.
  if (__builtin_add_overflow(a, b, &r)) throw EIntOverflow("Arithmetic overflow");
  return r;
}

}  // namespace vantorell
