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
// package name is passed over, like a folder, and never read.
//
// Called by one thread (the action thread); reports through the service
// object's status and the service log.
#include "foundation/types.h"

namespace vantorell {

class TVantorell_RemoteService;

inline constexpr const char* kIncomingPackagesFolder = "Incoming Vantorell Packages";

// The incoming folder of the package folder P: P + "/Incoming Vantorell
// Packages/", runs of "/" collapsed, with a leading "/".
UnicodeString IncomingPackageFolder(const UnicodeString& package_folder);

// Checks the incoming folder of PackageFolder once (nothing for an empty
// name). Always false: the poll cycle goes on with the next folder.
// Exceptions of the deleting and renaming steps and of the search pass on.
bool CheckPackageFolder(TVantorell_RemoteService& service, const UnicodeString& package_folder);
// The same for the poll cycle's hook (a folder line of the settings).
void CheckServicePackageFolder(TVantorell_RemoteService& service, const RawByteString& folder);

// A part of a split package: true when a regular file has the asked name
// (a link is never taken), or else when one has it + "*" + TempSuffix (a
// part still under the name of an upload in progress), whose path
// VolumeFileName then becomes. False when neither is there: the set is not
// complete yet.
bool FindPackageVolume(UnicodeString& volume_file_name);

// Deletes the package Path; when no file has that name, the file the mask
// Path + "*" + TempSuffix finds in its folder (a package still under the
// name of an upload in progress). The result of the delete.
bool DeletePackageFile(const UnicodeString& path);

}  // namespace vantorell
