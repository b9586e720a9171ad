// INI files: loaded from the input's bytes (with the clean-up of invalid
// lines that loading does), every section and key read as each type, the
// file saved under another name and loaded again: the same sections and
// the same values.
//
// Input: the INI file's bytes.
#include <cstdio>
#include <vector>

#include "foundation/stream.h"
#include "foundation/string_list.h"
#include "foundation/types.h"
#include "settings/ini_file.h"
#include "seams/settings_seams.h"
#include "support/fuzz_support.h"

using namespace vantorell;

namespace {

struct TEntry {
  RawByteString section;
  RawByteString ident;
};

// Every section and key of File, each key read as every type.
std::vector<TEntry> ReadAll(TRkMemIniFile& file) {
  std::vector<TEntry> entries;
  TAnsiStringList sections;
  file.ReadSections(sections);
  for (int32_t i = 0; i < sections.GetCount(); ++i) {
    const RawByteString section = sections.Get(i);
    file.SectionExists(section);
    file.ReadSectionValues(section);
    TAnsiStringList idents;
    file.ReadSection(section, idents);
    for (int32_t j = 0; j < idents.GetCount(); ++j) {
      const RawByteString ident = idents.Get(j);
      file.ValueExists(section, ident);
      file.ReadString(section, ident, "");
      file.ReadInteger(section, ident, -1);
      file.ReadBool(section, ident, false);
      file.ReadFloat(section, ident, 0.5);
      file.ReadDate(section, ident, 0);
      file.ReadTime(section, ident, 0);
      file.ReadDateTime(section, ident, 0);
      TMemoryStream bytes;
      file.ReadBinaryStream(section, ident, bytes);
      entries.push_back({section, ident});
    }
  }
  return entries;
}

void CheckSections(TRkMemIniFile& a, TRkMemIniFile& b) {
  TAnsiStringList sa, sb;
  a.ReadSections(sa);
  b.ReadSections(sb);
  if (sa.GetCommaText() != sb.GetCommaText()) {
    std::fprintf(stderr, "sections saved: %s\nsections read back: %s\n", sa.GetCommaText().c_str(),
                 sb.GetCommaText().c_str());
  }
  fuzz::Check(sa.GetCount() == sb.GetCount(), "a saved file has other sections");
  for (int32_t i = 0; i < sa.GetCount(); ++i) {
    fuzz::Check(sa.Get(i) == sb.Get(i), "a saved file has other section names");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartModules();
  // The retries of a load wait through this seam.
  SetIniSeamsForTest(
      nullptr, [](uint32_t) {}, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string folder = fuzz::FreshFolder("ini");
  const std::string path = folder + "/settings.ini";
  const std::string saved = folder + "/saved.ini";
  fuzz::WriteWholeFile(path, std::string_view(reinterpret_cast<const char*>(data), size));

  TRkMemIniFile file(U(path), true, false);
  const std::vector<TEntry> entries = ReadAll(file);

  // Saved through the object's own writer, under another name.
  file.SetFileName(U(saved), false);
  file.WriteString("FuzzCheck", "Saved", "1");
  file.UpdateFile();
  fuzz::Check(!file.GetChanged(), "a saved file stays changed");

  TRkMemIniFile back(U(saved), false, false);
  CheckSections(file, back);
  for (const TEntry& e : entries) {
    fuzz::Check(file.ReadString(e.section, e.ident, "\x01missing") ==
                    back.ReadString(e.section, e.ident, "\x01missing"),
                "a value changed on the way through the file");
  }
  fuzz::Check(back.ReadString("FuzzCheck", "Saved", "") == "1", "a written value is lost");
  return 0;
}
