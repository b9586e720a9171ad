// Vx data from outside: single Vx streams fed to the push decoder in chunks,
// the same through the read stream, and multi-file archives opened from a
// stream with every entry read to its end, the way the package unpacker and
// the file copy read uploaded ".vx" files.
//
// Input: a mode byte (0 push decoder, 1 read stream, 2 archive; bit 2 and 3
// switch the archive's placeholder names and its missing-directory mode;
// bit 4 opens the archive for writing, deletes every entry from the last
// on, adds a file and reads the written archive back), a
// chunk-size byte (the push decoder's writes are 1 + that many bytes), then
// the Vx bytes. The password is "pw" (the seeds use it).
//
// Besides "no crash, no hang, no large allocation", a stream whose digest
// was verified restored exactly the size its header states.
#include <memory>
#include <new>

#include "archive/lzma_decompressor.h"
#include "archive/vx_archive.h"
#include "archive/vx_reader.h"
#include "foundation/exceptions.h"
#include "seams/archive_seams.h"
#include "support/fuzz_support.h"

using namespace vantorell;
using vantorell::fuzz::TFuzzInput;

namespace {

const TPasswordString& Password() {
  static const TPasswordString password = TPasswordString::FromString("pw");
  return password;
}

std::unique_ptr<TMemoryStream> Stream(const std::string& bytes) {
  auto m = std::make_unique<TMemoryStream>();
  m->Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  m->SetPosition(0);
  return m;
}

void ReadToEnd(TDeVxReadStream& r) {
  char buffer[65536];
  int64_t total = 0;
  for (int64_t n; (n = r.Read(buffer, sizeof buffer)) > 0;) total += n;
  r.EnsureETagVerified();
  if (r.Decoder() && r.Decoder()->ETagVerified()) {
    fuzz::Check(total == r.GetSize(), "verified stream restored another size than it states");
  }
}

void PushDecoder(const std::string& bytes, size_t chunk) {
  TMemoryStream out;
  TDeVxStream d(&out, Password());
  for (size_t pos = 0; pos < bytes.size(); pos += chunk) {
    const size_t n = std::min(chunk, bytes.size() - pos);
    if (d.Write(bytes.data() + pos, static_cast<int64_t>(n)) == 0) return;  // refused header
  }
  d.EnsureETagVerified();
  if (d.ETagVerified()) {
    fuzz::Check(out.GetSize() == d.Header().OriginalSize, "verified size differs");
  }
}

void Archive(const std::string& bytes, bool placeholders, bool allow_missing) {
  auto stream = Stream(bytes);
  TVxOptions options;
  DefaultVxOptions(options);
  auto archive =
      TVxArchive::CreateFromStream(stream.get(), true, options, placeholders, false, allow_missing);
  const int32_t count = std::min(archive->FileCount(), 16);
  for (int32_t i = 0; i < count; ++i) {
    try {
      auto r = archive->GetFileReadStream(i, Password());
      ReadToEnd(*r);
      if (r->DecryptedMetaStream()) r->DecryptedMetaStream()->GetSize();
    } catch (const EBaseException&) {
    }
  }
}

// Deleting and adding work from the directory's offsets and the part
// headers, as hostile as the rest; what is written must read back.
void ChangeArchive(const std::string& bytes, bool placeholders, bool allow_missing) {
  auto stream = Stream(bytes);
  TVxOptions options;
  DefaultVxOptions(options);
  auto archive = TVxArchive::CreateFromStream(stream.get(), false, options, placeholders, false,
                                              allow_missing);
  for (int32_t i = std::min(archive->FileCount(), 16) - 1; i >= 0; --i) {
    try {
      archive->DeleteFile(i);
    } catch (const EBaseException&) {
    }
  }
  TMemoryStream source;
  source.Write("added", 5);
  TVxAddedFile file;
  file.StoredName = u"added";
  RawByteString message;
  fuzz::Check(archive->AddFile(&source, file, message), "adding to an archive in memory failed");
  archive->WriteDirectory();
  archive.reset();
  auto again = TVxArchive::CreateFromStream(stream.get(), true, options);
  const int32_t last = again->FileCount() - 1;
  if (last >= 0 && again->FileName(last) == "added") {
    auto r = again->GetFileReadStream(last, Password());
    ReadToEnd(*r);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartModules();
  // Dictionaries up to the 1 GiB the format allows would pass the fuzzer's
  // allocation limit: cap what the decoder may allocate (it then fails as
  // out of memory, its promised error).
  SetLZMAMaxAllocationForTesting(64 << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  const size_t chunk = 1 + in.Byte();
  const std::string bytes = in.Rest();
  try {
    switch (mode & 3) {
      case 0:
        PushDecoder(bytes, chunk);
        break;
      case 1: {
        auto source = Stream(bytes);
        TDeVxReadStream r(source.get(), Password());
        ReadToEnd(r);
        break;
      }
      default:
        if ((mode & 16) != 0) {
          ChangeArchive(bytes, (mode & 4) != 0, (mode & 8) != 0);
        } else {
          Archive(bytes, (mode & 4) != 0, (mode & 8) != 0);
        }
        break;
    }
  } catch (const EBaseException&) {
    // The promised errors of bad Vx data (format, password, digest, codec).
  } catch (const std::bad_alloc&) {
    // A dictionary beyond the capped allocation.
  }
  return 0;
}
