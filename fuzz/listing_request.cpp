// Listing request files as clients write them: the file is read as the
// listing reads it, its keyword lines fill the listing's fields and
// selection lists, and the selection is prepared from them (masks compiled,
// the subfolder selection taken apart) and asked about a few folders.
//
// Input: the request file's bytes.
//
// Besides "no crash, no hang": the part size always ends at least at the
// minimum, and the indexed format comes only from its keyword lines.
#include "service/listing_request.h"

#include <vector>

#include "foundation/types.h"
#include "service/request_support.h"
#include "support/fuzz_support.h"
#include "system/wide_mask.h"

using namespace vantorell;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartModules();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::ScratchFolder() + "/Vantorell.listingrequest$$fuzz";
  fuzz::WriteWholeFile(path, std::string(reinterpret_cast<const char*>(data), size));
  const TRequestLines lines = LoadRequestLines(U(path), 1);
  TMainListingClass listing;
  listing.Selection = std::make_unique<tSyncSelection>();
  ReadListingRequestLines(listing, lines);
  fuzz::Check(listing.SplitAfter >= MinimumSplitAfter.load(), "part size below the minimum");
  const std::string text(reinterpret_cast<const char*>(data), size);
  fuzz::Check(!listing.IndexedFormat || text.find("NEWINDEXEDFORMAT") != std::string::npos ||
                  text.find("WITHSECURITY(") != std::string::npos,
              "indexed format without its keyword");
  try {
    PrepareListingSelection(listing);
  } catch (const EWideMaskException&) {
    return 0;
  }
  tSyncSelection& selection = *listing.Selection;
  for (const char16_t* folder : {u"/DOCS", u"/docs/2020", u"/a/b/c", u"/"}) {
    const UnicodeString rel(folder);
    const UnicodeString name = rel.substr(rel.rfind(u'/') + 1);
    selection.IsFileIncluded(name, rel, true);
    selection.SelectedLevel(rel.substr(0, rel.rfind(u'/')), name, true);
  }
  return 0;
}
