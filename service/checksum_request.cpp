#include "service/checksum_request.h"

#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "archive/digests.h"
#include "archive/md5.h"
#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/combiners.h"
#include "foundation/error_text.h"
#include "foundation/path_utils.h"
#include "service/request_support.h"
#include "system/file_api.h"
#include "system/file_object.h"
#include "system/host_utils.h"

namespace vantorell {

namespace {

constexpr int64_t kUnmarkedChunk = 200000;
constexpr int64_t kWholeFilePiece = 102400;
constexpr int64_t kMaxDigestBytes = 134217728;
// Data is read in blocks of whole chunks of about this size; the digests do
// not depend on how the file is read, and few large reads are much faster
// than one read per 2,048-byte chunk.
constexpr int64_t kReadBlock = 4 * 1048576;
constexpr int32_t kMaxWritePiece = 1048576;

struct TMethod {
  const char16_t* line;
  bool whole_file;
  bool sha256;
  bool absolute;
};

constexpr TMethod kMethods[] = {
    {u"\\\\\\ CHECKSUMREQ V5", false, false, false},
    {u"\\\\\\ CHECKSUMREQ V5 WHOLE FILE", true, false, false},
    {u"\\\\\\ CHECKSUMREQ V5 ABSOLUTE", false, false, true},
    {u"\\\\\\ CHECKSUMREQ V5 WHOLE FILE ABSOLUTE", true, false, true},
    {u"\\\\\\ CHECKSUMREQ SHA256", false, true, false},
    {u"\\\\\\ CHECKSUMREQ SHA256 WHOLE FILE", true, true, false},
    {u"\\\\\\ CHECKSUMREQ SHA256 ABSOLUTE", false, true, true},
    {u"\\\\\\ CHECKSUMREQ SHA256 WHOLE FILE ABSOLUTE", true, true, true},
};

// The absolute form: the client appends 33 characters to the data file's
// path, which the result's name keeps.
constexpr size_t kAbsoluteTail = 33;

const char* ResultSuffix(bool whole_file, bool sha256) {
  if (sha256) return whole_file ? kSHAWholeSuffix : kSHAChunkSuffix;
  return whole_file ? kMD5WholeSuffix : kMD5ChunkSuffix;
}

RawByteString Num(int64_t value) { return std::to_string(value); }

void ReplaceBackslashes(UnicodeString& text) {
  std::replace(text.begin(), text.end(), u'\\', u'/');
}

// Creates Name afresh as an empty file (never through a link).
bool CreateEmptyFile(const UnicodeString& name) {
  DeleteFileW(name);
  auto file = CreatePlatformFile();
  file->SetName(name);
  if (!file->CreateNew(0666)) return false;
  return file->Close();
}

// Reads exactly Count bytes unless the file ends or fails first.
int64_t ReadFully(tRkFile& file, uint8_t* buffer, int64_t count) {
  int64_t done = 0;
  while (done < count) {
    const int32_t n = file.Read(buffer + done, static_cast<int32_t>(count - done));
    if (n <= 0) break;
    done += n;
  }
  return done;
}

}  // namespace

int64_t ChecksumChunkSize(int64_t file_size) {
  int64_t chunk = 2048;
  while (digests::CalcETagSliceCount(file_size, chunk) * 16 > kMaxDigestBytes) chunk *= 2;
  return chunk;
}

bool CreateChecksums(const UnicodeString& data_file, const UnicodeString& result_base,
                     const RawByteString& text, bool last_attempt, bool marker, bool whole_file,
                     bool sha256) {
  SetCurrentRequestStep("0");
  RequestStatus(4, "Creating checksums for " + text, true, true);
  const UnicodeString result_name = result_base + U(ResultSuffix(whole_file, sha256));
  if (GetFileSizeAndInfo(result_name, nullptr, nullptr, nullptr, nullptr, false) >= 0) {
    DeleteFileW(result_name);
  }

  SetCurrentRequestStep("1");
  auto file = CreatePlatformFile();
  auto write_empty_result = [&]() {
    file->Close();
    return CreateEmptyFile(result_name);
  };
  file->SetName(data_file);
  if (!file->OpenRead(false)) {
    const RawByteString message =
        text + ": error opening: " + FormatErrorCodeText(file->LastError ? file->LastError : 2);
    SetRequestLastResult(message);
    RequestStatus(4, message, true, true);
    return last_attempt ? write_empty_result() : false;
  }

  SetCurrentRequestStep("2");
  const int64_t size = std::max<int64_t>(file->GetSize(), 0);
  const int64_t chunk = !marker      ? kUnmarkedChunk
                        : whole_file ? kWholeFilePiece
                                     : ChecksumChunkSize(size);
  const int64_t count = digests::CalcETagSliceCount(size, chunk);
  const int64_t digest_size = sha256 ? 32 : 16;
  const int64_t total = whole_file ? digest_size : count * digest_size;
  TETagContext md5{};
  TSHA256 sha{};
  if (whole_file) {
    if (sha256) {
      SHA256Init(sha);
    } else {
      MD5Init(md5);
    }
  }
  RequestStatus(4,
                "Creating checksums for " + text + ", HashSize=" + Num(total) + ", Chunk Size=" +
                    Num(chunk) + ", Chunk Count=" + Num(count) + ", File Size=" + Num(size),
                true, true);

  SetCurrentRequestStep("3");
  // Up to 128 MiB of MD5 or 256 MiB of SHA-256 digests: held in a window,
  // the rest in a temporary file.
  TDBByteArray hashes(u"HashArray");
  hashes.SetTotal(total);
  const int64_t block = std::max(chunk, kReadBlock / chunk * chunk);
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(block, std::max<int64_t>(size, 1))));
  uint64_t last_console = RkTickCount();
  uint64_t last_log = last_console;
  int64_t i = 0;
  int64_t done = 0;
  while (i < count) {
    SetCurrentRequestStep("4");
    const uint64_t now = RkTickCount();
    if (now - last_console > 5000) {
      const bool to_log = now - last_log > 30000;
      RequestStatus(4,
                    Num((i + 1) * 100 / count) + "% creating checksums for " + text + ", slice " +
                        Num(i + 1) + " of " + Num(count),
                    true, to_log);
      last_console = now;
      if (to_log) last_log = now;
    }
    // One block of whole chunks (the last one holds the rest of the file).
    const int64_t want = std::min<int64_t>(static_cast<int64_t>(buffer.size()), size - done);
    const int64_t got = ReadFully(*file, buffer.data(), want);
    if (got < want) {
      const int64_t error = file->LastError ? file->LastError : 38;  // reached the end
      file->Close();
      SetRequestLastResult("Error " + FormatErrorCodeText(error) + ": " + Utf8Encode(data_file));
      return last_attempt ? write_empty_result() : false;
    }
    SetCurrentRequestStep("5");
    for (int64_t offset = 0; offset < got; offset += chunk) {
      const int64_t n = std::min(chunk, got - offset);
      const uint8_t* data = buffer.data() + offset;
      if (whole_file) {
        if (sha256) {
          SHA256Update(sha, data, static_cast<int32_t>(n));
        } else {
          MD5UpdateBuffer(md5, data, static_cast<int32_t>(n));
        }
      } else if (sha256) {
        TSHA256Digest digest;
        SHA256OfBuffer(digest, data, static_cast<int32_t>(n));
        std::copy(digest.begin(), digest.end(), hashes.AccessData(i * 32, 32));
      } else {
        CalcETag(data, static_cast<int32_t>(n), hashes.AccessData(i * 16, 16));
      }
      ++i;
    }
    done += got;
  }

  SetCurrentRequestStep("6");
  file->Close();
  buffer.clear();
  buffer.shrink_to_fit();
  if (whole_file) {
    if (sha256) {
      TSHA256Digest digest;
      SHA256Final(sha, digest);
      std::copy(digest.begin(), digest.end(), hashes.AccessData(0, 32));
    } else {
      TETagDigest digest;
      MD5Final(digest, md5);
      std::copy(digest.begin(), digest.end(), hashes.AccessData(0, 16));
    }
  }

  // The "$" file is made afresh: an old one (or a link planted under its
  // name) is removed first and the new one is never opened through a link.
  SetCurrentRequestStep("7");
  const UnicodeString temp_name = result_name + u"$";
  DeleteFileW(temp_name);
  auto out = CreatePlatformFile();
  out->SetName(temp_name);
  bool result = false;
  int64_t error = 0;
  if (out->CreateNew(0666)) {
    int64_t written = 0;
    while (written < total) {
      const int32_t piece =
          static_cast<int32_t>(std::min<int64_t>(total - written, kMaxWritePiece));
      const int32_t n = out->Write(hashes.AccessData(written, piece), piece);
      if (n <= 0) break;
      written += n;
    }
    result = written == total;
    if (!out->Close()) result = false;
    if (!result) error = out->LastError;
    // A result that cannot take its name is no result.
    SetCurrentRequestStep("8");
    if (result && !RenameFileW(temp_name, result_name)) {
      result = false;
      error = GetLastError();
    }
    if (!result) DeleteFileW(temp_name);
  } else {
    error = out->LastError;
  }

  SetCurrentRequestStep("9");
  if (result) {
    SetRequestLastResult("Made checksum for " + text);
  } else {
    SetRequestLastResult("Error " + FormatErrorCodeText(error ? error : 29) + ": " +
                         Utf8Encode(temp_name));
    if (last_attempt) result = CreateEmptyFile(result_name);
  }
  RequestStatus(4, "Finished with " + text, false, true);
  SetCurrentRequestStep("9x");
  return result;
}

bool ProcessChecksumRequest(const UnicodeString& request_path,
                            const UnicodeString& request_folder) {
  bool allok = true;
  const RawByteString path_text = Utf8Encode(request_path);
  try {
    SetCurrentRequestStep("A");
    CP("ChkReqA");
    RequestStatus(4, "Processing checksumrequest " + path_text, true, true);
    std::vector<UnicodeString> lines = LoadRequestLines(request_path);
    RequestStatus(4, "Loaded chkreq " + path_text, false, true);

    bool marker = false, whole_file = false, sha256 = false, absolute = false;
    if (lines.size() > 1) {
      if (!lines[0].empty() && lines[0][0] == u'\uFEFF') lines[0].erase(0, 1);
      for (const TMethod& method : kMethods) {
        if (lines.back() == method.line) {
          marker = true;
          whole_file = method.whole_file;
          sha256 = method.sha256;
          absolute = method.absolute;
          lines.pop_back();
          break;
        }
      }
    }

    SetCurrentRequestStep("B");
    const RawByteString line_count = Num(static_cast<int64_t>(lines.size()));
    for (size_t j = 0; j < lines.size(); ++j) {
      SetCurrentRequestStep("C");
      if (RequestsStopping()) break;
      const UnicodeString& line = lines[j];
      const RawByteString label =
          Num(static_cast<int64_t>(j + 1)) + "/" + line_count + " " + Utf8Encode(line);
      for (int attempt = 1; attempt <= 10; ++attempt) {
        SetCurrentRequestStep("D");
        if (RequestsStopping()) break;
        if (attempt > 1) {
          RequestStatus(4, "Attempt " + Num(attempt) + " for checksumrequest " + path_text, true,
                        true);
        }
        UnicodeString data_file, result_base, name_part;
        if (absolute) {
          data_file =
              line.size() > kAbsoluteTail ? line.substr(0, line.size() - kAbsoluteTail) : line;
          const size_t slash = line.find_last_of(u'/');
          name_part = slash == UnicodeString::npos ? line : line.substr(slash + 1);
        } else {
          data_file = JoinWithSeparator(request_folder, line, "/");
          name_part = line;
        }
        if (!FileExistsW(data_file)) {
          ReplaceBackslashes(data_file);
          ReplaceBackslashes(name_part);
        }
        // A relative line is read and answered inside the request folder,
        // an absolute one is read where it names; its result always goes
        // into the request folder.
        bool inside = JoinInsideFolder(request_folder, name_part, result_base);
        if (inside && !absolute) data_file = result_base;
        const UnicodeString result_name = result_base + U(ResultSuffix(whole_file, sha256));
        inside = inside && StaysInsideOnDisk(request_folder, result_name, false) &&
                 (absolute || StaysInsideOnDisk(request_folder, data_file, true));
        const UnicodeString shown_base =
            inside ? result_base : JoinWithSeparator(request_folder, name_part, "/");
        RequestStatus(4,
                      "File Path: " + Utf8Encode(data_file) + ", Result Path: " +
                          Utf8Encode(shown_base) + ", isAbsolutePath: " + (absolute ? "1" : "0"),
                      true, true);
        if (!inside) {
          // Retrying cannot bring the path back inside.
          const RawByteString message = label + ": " + RefusedPathText(shown_base);
          SetRequestLastResult(message);
          RequestStatus(4, message, true, true);
          allok = false;
          break;
        }
        if (CreateChecksums(data_file, result_base, label, attempt == 10, marker, whole_file,
                            sha256)) {
          break;
        }
        if (attempt == 10) {
          allok = false;
          break;
        }
        RequestSleep(2000);
      }
    }
    SetCurrentRequestStep("E");
    RequestStatus(4, RawByteString("Done with checksums, allok=") + (allok ? "1" : "0"), true,
                  true);
  } catch (const std::exception& e) {
    const RawByteString message = CurrentRequestStep() + ": " + e.what();
    SetRequestLastResult("Checksumming exception " + message);
    RequestStatus(4, "Checksumming exception: " + message, true, true);
    allok = false;
  } catch (...) {
    const RawByteString message = CurrentRequestStep() + ": unknown exception";
    SetRequestLastResult("Checksumming exception " + message);
    RequestStatus(4, "Checksumming exception: " + message, true, true);
    allok = false;
  }
  SetCurrentRequestStep("");
  return allok;
}

}  // namespace vantorell
