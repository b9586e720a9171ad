#include "service/product_constants.h"

#include "foundation/environment.h"
#include "foundation/path_utils.h"

namespace vantorell {

namespace {

RawByteString AsciiUpper(RawByteString s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return s;
}

}  // namespace

const UnicodeString& TempSuffixPlain() {
  static const UnicodeString value = U(TempSuffix);
  return value;
}

const UnicodeString& TempSuffixUpper() {
  static const UnicodeString value = U(AsciiUpper(TempSuffix));
  return value;
}

const UnicodeString& TempSuffixMask() {
  static const UnicodeString value = U(RawByteString("*") + TempSuffix);
  return value;
}

const RawByteString& ProductWorkFolder() {
  static const RawByteString value =
      JoinWithSeparator(AppWorkDirPlaceholder, ProductFolderName, "/");
  return value;
}

void InitializeProductConstants() {
  // The default work folder (home + "/." + this) depends on it.
  ApplicationFolderName = ProductFolderName;
  // Prepare every form now, before any other thread reads them.
  TempSuffixPlain();
  TempSuffixUpper();
  TempSuffixMask();
  ProductWorkFolder();
}

void FinalizeProductConstants() {}

}  // namespace vantorell
