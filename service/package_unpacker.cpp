// The package check of a package folder: it finds the packages, has
// TdmRemoteZIP open and unpack each, and deletes it or moves it aside.
//
// The incoming folder is opened once per check, without following a link,
// and every step after that (finding the packages, opening them and their
// parts, unpacking, deleting, the ".err" rename and its log) acts beneath
// that descriptor: a client that swaps the folder for a link meanwhile
// reaches nothing outside.
#include "service/package_unpacker.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/final_file.h"
#include "foundation/path_utils.h"
#include "foundation/unicode.h"
#include "service/package_unpacker_states.h"
#include "service/product_constants.h"
#include "service/remote_service.h"
#include "service/remote_zip.h"
#include "service/service_settings.h"
#include "system/confined_folder.h"
#include "system/file_api.h"
#include "system/package_extraction.h"
#include "system/path_cleanup.h"

namespace vantorell {

namespace {

// The ".err" suffix is tried up to this many times over.
constexpr int kMaxErrRepetitions = 26;

RawByteString Number(int64_t value) { return RawByteString(std::to_string(value)); }

// The status line's "Extract:" text: one byte per UTF-16 unit (its low
// byte), at most 255.
RawByteString ShortResultText(const UnicodeString& text) {
  RawByteString bytes;
  const size_t n = std::min<size_t>(text.size(), 255);
  bytes.reserve(n);
  for (size_t i = 0; i < n; ++i) bytes += static_cast<char>(text[i] & 0xFF);
  return bytes;
}

// Renames From to To in Folder unless something already has the name To.
bool RenameWithoutReplacing(int folder, const UnicodeString& from, const UnicodeString& to) {
  return RenameNoReplaceAt(folder, FileNameEncode(from).c_str(), folder,
                           FileNameEncode(to).c_str());
}

// Writes the failure log Name of a package in Folder as a final file.
void WriteFailureLog(int folder, const UnicodeString& name, const RawByteString& text) {
  // A file a client left under the temporary name is never taken for ours.
  TFinalFile log(folder, FileNameEncode(name), 0644, false);
  log.Write(text);
  log.Commit();
}

}  // namespace

// -------------------------------------------------------- the folder check

UnicodeString IncomingPackageFolder(const UnicodeString& package_folder) {
  return IncludeLeadingSlash(
      RemoveDoubleSeparators(package_folder + u"/" + U(kIncomingPackagesFolder) + u"/"));
}

namespace {

// Renames Name in Folder to Name + ".err", or, when an older failure has
// that name (a package that fails every night), to the next longer suffix
// (".err.err" ...); an older failure is never replaced. Suffix: the last
// suffix tried; false when no rename succeeded, with Error why (EEXIST when
// every name was taken).
bool RenameToErr(int folder, const UnicodeString& name, UnicodeString& suffix, int& error) {
  suffix.clear();
  error = 0;
  for (int n = 1; n <= kMaxErrRepetitions; ++n) {
    suffix += u".err";
    if (RenameWithoutReplacing(folder, name, name + suffix)) return true;
    // A reason other than a taken name is the one worth telling.
    if (error == 0 || error == EEXIST) error = errno;
  }
  return false;
}

// Fails the package Name (shown as Path) in Folder: ".err" appended without
// replacing an older failure, the failure log beside the name it got, the
// service log lines. False when the package could not be renamed (it is
// still there under its name); Error then says why.
bool FailPackage(TVantorell_RemoteService& service, TdmRemoteZIP& zip, int folder,
                 const UnicodeString& name, const UnicodeString& path, bool open_error,
                 int& error) {
  const RawByteString shown = Utf8Encode(path);
  service.SetStatus(2, "Error extracting Package file. Renaming to .err:\r\n" + shown, true, true);
  UnicodeString suffix;
  const bool renamed = RenameToErr(folder, name, suffix, error);
  const RawByteString headline = "Error extracting Package file. Renaming to .err: " + shown;
  RawByteString text = headline + "\n\n";
  text += "LastErrorMessage: " + zip.LastErrorMessage + "\n";
  text += "LastErrorCode:    " + Number(zip.LastErrorCode) + "\n";
  text += "LastWin32Error:   " + Number(zip.LastWin32Error) + "\n";
  text += RawByteString("OpenError:        ") + (open_error ? "TRUE" : "FALSE") + "\n";
  // The parts of a split set go with it, each under its own ".err" name,
  // so that nothing of the failed set is taken up again; the log says
  // where each went.
  std::vector<UnicodeString> parts = zip.PackageSetParts();
  for (const UnicodeString& part : zip.PackageVolumeNames()) {
    if (std::find(parts.begin(), parts.end(), part) == parts.end()) parts.push_back(part);
  }
  for (const UnicodeString& part : parts) {
    UnicodeString part_suffix;
    int part_error = 0;
    const bool moved = RenameToErr(folder, part, part_suffix, part_error);
    text += "Part:             " + Utf8Encode(part) +
            (moved ? " renamed to " + Utf8Encode(part + part_suffix)
                   : RawByteString(" could not be renamed")) +
            "\n";
  }
  text += "\n";
  text += zip.LogText();
  text += "\n";
  WriteFailureLog(folder, name + suffix + u".log", text);
  zip.ClearLog();
  AppendServiceLogLine(Utf8Decode(headline));
  AppendServiceLogLine(Utf8Decode("LastErrorMessage: " + zip.LastErrorMessage));
  AppendServiceLogLine(Utf8Decode("LastErrorCode:    " + Number(zip.LastErrorCode)));
  AppendServiceLogLine(Utf8Decode("LastWin32Error:   " + Number(zip.LastWin32Error)));
  AppendServiceLogLine(open_error ? u"OpenError:        Y" : u"OpenError:        N");
  return renamed;
}

// Fails the package as FailPackage does; when it cannot be moved aside it
// is remembered as it is now (State, at NowMs), so that it is not unpacked
// again until it changes, and one line says why.
void FailOrHoldPackage(TVantorell_RemoteService& service, TdmRemoteZIP& zip, int folder,
                       const UnicodeString& name, const UnicodeString& path, bool open_error,
                       const RawByteString& state, int64_t now_ms) {
  int error = 0;
  if (FailPackage(service, zip, folder, name, path, open_error, error)) return;
  NoteStuck(path, state, now_ms);
  const RawByteString line = "Package could not be renamed to .err (" +
                             (error == EEXIST ? RawByteString("every .err name is taken")
                                              : RawByteString(std::strerror(error))) +
                             "); it is not unpacked again until it changes:\r\n" + Utf8Encode(path);
  service.SetStatus(2, line, true, true);
  AppendServiceLogLine(Utf8Decode(line));
}

}  // namespace

bool CheckPackageFolder(TVantorell_RemoteService& service, const UnicodeString& package_folder,
                        const TPackageCheckOptions& options) {
  if (package_folder.empty()) return false;
  CP("CheckPkgFolder");
  auto now_ms = [&options] {
    return options.NowMs != nullptr ? options.NowMs() : static_cast<int64_t>(GetTickCount64());
  };
  const UnicodeString folder = IncomingPackageFolder(package_folder);
  const RawByteString shown_folder = Utf8Encode(folder);
  service.SetStatus(2, "Checking:\r\n" + shown_folder + "*.zip", false, false);
  auto idle = [&] {
    service.SetStatus(1, "Unzipper: Idle. Watching \r\n" + shown_folder + "*.zip, *.vx", false,
                      false);
    return false;
  };

  // The package folder itself is the administrator's choice (a link to it
  // is followed); the incoming folder in it is the clients': a link there
  // is refused, and it is opened once for the whole check.
  const TConfinedFolder base(ExtractFilePathEx(folder.substr(0, folder.size() - 1)));
  if (!base.IsOpen()) return idle();
  const UnicodeString incoming_name = U(kIncomingPackagesFolder);
  // Opened for reading (not only as a path): the flush of the unpacked
  // files goes through it.
  TFileDescriptor opened = base.Open(incoming_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!opened) {
    struct stat status {};
    if (base.Stat(incoming_name, status) && S_ISLNK(status.st_mode)) {
      const RawByteString reason =
          "The incoming folder " + shown_folder + " is a link; it is not used";
      if (NotePending(folder, PackageState(base.Handle(), incoming_name, {}), reason, now_ms()) ==
          TPendingVerdict::kReport) {
        service.SetStatus(2, reason, true, true);
        AppendServiceLogLine(Utf8Decode(reason));
      }
    }
    return idle();
  }
  const TConfinedFolder incoming(opened.Get(), folder);
  opened.Reset();
  if (!incoming.IsOpen()) return idle();
  ForgetPending(folder);

  // Vx packages only in a cycle that finds no ZIP package.
  TPartNames parts;
  std::vector<UnicodeString> names = FindPackages(incoming, u".zip", &parts);
  if (names.empty()) {
    parts.clear();
    names = FindPackages(incoming, u".vx", &parts);
  }
  ForgetGone(folder, names);
  if (names.empty()) return idle();

  auto zip_object = std::make_unique<TdmRemoteZIP>();
  TdmRemoteZIP& zip = *zip_object;
  bool unpacked_any = false;
  for (const UnicodeString& name : names) {
    if (ServiceStopping.load(std::memory_order_acquire)) break;
    const UnicodeString path = folder + name;
    const RawByteString shown = Utf8Encode(path);
    const RawByteString state = PackageState(incoming.Handle(), name, parts);
    // A package that waits is announced once per state, like its reason;
    // one that could not be moved aside is left alone until it changes.
    bool stuck = false;
    bool announced = false;
    if (IsRemembered(path, state, stuck)) {
      if (stuck) continue;
    } else {
      service.SetLastResultText(ShortResultText(u"Extract:" + name));
      service.SetStatus(2, "Extracting Package file:\r\n" + shown, true, true);
      announced = true;
    }
    auto announce = [&] {
      if (announced) return;
      service.SetLastResultText(ShortResultText(u"Extract:" + name));
      service.SetStatus(2, "Extracting Package file:\r\n" + shown, true, true);
      announced = true;
    };
    if (!zip.OpenPackage(incoming.Handle(), folder, name)) {
      if (zip.OpenRefused) {
        // Whole but refused: no wait can change that.
        ForgetPending(path);
        announce();
        service.SetStatus(2, "Package refused: " + zip.LastErrorMessage, true, true);
        FailOrHoldPackage(service, zip, incoming.Handle(), name, path, true, state, now_ms());
        continue;
      }
      // Not whole yet, or no package at all: it stays for a later cycle.
      // Why is reported once; a package that stays unchanged (with every
      // part of its set) and unreadable for the settling time fails.
      switch (NotePending(path, state, zip.LastErrorMessage, now_ms())) {
        case TPendingVerdict::kReport:
          announce();
          service.SetStatus(2, "Package not opened (tried again later): " + zip.LastErrorMessage,
                            true, true);
          AppendServiceLogLine(Utf8Decode("Package not opened: " + zip.LastErrorMessage));
          break;
        case TPendingVerdict::kWait:
          break;
        case TPendingVerdict::kFail:
          ForgetPending(path);
          FailOrHoldPackage(service, zip, incoming.Handle(), name, path, true, state, now_ms());
          break;
      }
      continue;
    }
    ForgetPending(path);
    announce();
    unpacked_any = true;

    bool success = false;
    bool stopped = false;
    try {
      TExtractionWriter writer(incoming.Handle(), folder);
      writer.StopQuery = [] { return ServiceStopping.load(std::memory_order_acquire); };
      zip.ExtractPackage(writer);
      success = !zip.ExtractFailed;
      zip.ClosePackage();
      // The files were renamed into place without a flush each: one flush
      // of their file system before the package goes.
      if (success && !writer.Flush()) {
        zip.LastErrorMessage =
            "Error " + RawByteString(std::strerror(errno)) + " flushing the unpacked files";
        zip.AddLogLine(zip.LastErrorMessage);
        success = false;
      }
    } catch (const EExtractionStopped&) {
      stopped = true;
      try {
        zip.ClosePackage();
      } catch (...) {
      }
    } catch (const std::exception& e) {
      zip.AddLogLine("Error " + ExceptionMessage(e) + " extracting " + shown);
      if (zip.LastErrorMessage.empty()) zip.LastErrorMessage = ExceptionMessage(e);
      try {
        zip.ClosePackage();
      } catch (...) {
      }
      success = false;
    }
    if (stopped) {
      // The package stays as it is, for the next run; the files already
      // whole stay too.
      service.SetStatus(2, "Service stopping: package left for the next run:\r\n" + shown, true,
                        true);
      break;
    }

    if (success) {
      service.SetStatus(2, "Deleting file\r\n" + shown, true, true);
      // The package and the parts of its set that were read, each only
      // while it is still the file read.
      zip.DeleteUnpackedPackage(name);
      service.SetStatus(2, "Done with file\r\n" + shown, true, true);
      continue;
    }
    FailOrHoldPackage(service, zip, incoming.Handle(), name, path, false, state, now_ms());
  }
  zip_object.reset();
  // A large package leaves the heap of this thread with much free memory
  // (its directory, names and index): it goes back to the system, not held
  // until the next large package.
  if (unpacked_any) ::malloc_trim(0);
  CP("CheckPkgFolderX");
  return false;
}

void CheckServicePackageFolder(TVantorell_RemoteService& service, const RawByteString& folder) {
  CheckPackageFolder(service, FileNameDecode(folder));
}

}  // namespace vantorell
