// ZIP archives as they arrive in the package folders: the archiver opens the
// bytes (end-record search, Zip64 records, central entries, the repair of
// prepended data and the rebuild from local headers), then writes the
// directory it read back out, as a comment change or a commit would.
#include "foundation/exceptions.h"
#include "foundation/stream.h"
#include "support/fuzz_support.h"
#include "zip/archiver.h"
#include "zip/zlib_glue.h"

using namespace vantorell;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartModules();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TMemoryStream stream;
  stream.WriteBuffer(data, static_cast<int64_t>(size));
  TZipArchiver zip;
  try {
    zip.OpenArchiveOnStream(stream, false);
  } catch (const EZFException&) {
    return 0;
  } catch (const EStreamError&) {
    return 0;
  } catch (const ERangeError&) {
    return 0;
  } catch (const EIntOverflow&) {
    return 0;
  }
  TZFDirManager& dir = *zip.DirManager();
  for (int32_t i = 0; i < dir.Items.Count(); ++i) {
    int32_t found = -1;
    fuzz::Check(dir.Items.FindItem(dir.Items.Items(i).Name, found),
                "every loaded item is found by its name");
  }
  try {
    TMemoryStream copy;
    dir.SaveDir(true, &copy);
    fuzz::Check(copy.GetSize() >= 22, "a written directory ends with its end record");
  } catch (const EZFException&) {
  } catch (const EStreamError&) {
  } catch (const ERangeError&) {
  }
  return 0;
}
