#pragma once
// The package check of one package folder, run by the poll cycle on the
// action thread: the ZIP packages ("*.zip") that clients uploaded into the
// folder's incoming subfolder, or, in a cycle that finds none, its Vx
// packages ("*.vx"), are unpacked there one after the other (see
// TdmRemoteZIP in remote_zip.h). A package that unpacked whole is deleted
// (a split ZIP set with its parts); one that opened but failed in any way
// is renamed with ".err" appended and explained in a log file of that name
// with ".log" appended; one that cannot be opened (not there yet, not a
// package, a part of its set missing) stays for a later cycle.
//
// Only regular files are packages: a link, a pipe or a device under a
// package name is passed over, like a folder, and never read. The incoming
// folder is opened once per check without following a link (a link there
// is refused and reported once), and every step acts beneath it.
//
// A stop of the service ends an unpacking within moments: the package
// stays as it is for the next run, the files already whole stay.
//
// Called by one thread (the action thread); reports through the service
// object's status and the service log.
#include <cstdint>

#include "foundation/types.h"
#include "service/package_unpacker_states.h"

namespace vantorell {

class TVantorell_RemoteService;

inline constexpr const char* kIncomingPackagesFolder = "Incoming Vantorell Packages";

// The incoming folder of the package folder P: P + "/Incoming Vantorell
// Packages/", runs of "/" collapsed, with a leading "/".
UnicodeString IncomingPackageFolder(const UnicodeString& package_folder);

// What a package check takes besides its folder.
struct TPackageCheckOptions {
  // The clock that times the settling of packages that cannot be opened,
  // in milliseconds; null: the system's tick count.
  int64_t (*NowMs)() = nullptr;
};

// Checks the incoming folder of PackageFolder once (nothing for an empty
// name). Always false: the poll cycle goes on with the next folder.
// Exceptions of the deleting and renaming steps and of the search pass on.
bool CheckPackageFolder(TVantorell_RemoteService& service, const UnicodeString& package_folder,
                        const TPackageCheckOptions& options = {});
// The same for the poll cycle (a folder line of the settings).
void CheckServicePackageFolder(TVantorell_RemoteService& service, const RawByteString& folder);

}  // namespace vantorell
