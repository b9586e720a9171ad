#pragma once
// Path clean-up and folder creation: doubled separators reduced (without
// touching a URL scheme's "//" or a credentials block), "." and ".."
// segments removed, the path part of a URL, and the creation of a folder
// chain level by level. The separator is "/" throughout.
//
// Pure functions of their arguments except folder creation, which reports
// through the calling thread's last error; all may run in any thread.
#include "foundation/types.h"

namespace vantorell {

// Ends the user and password part of a URL.
inline constexpr char16_t kCredentialsMarker[] = u"{.:CRED:.}";

// Doubled "/" reduced to one outside a URL's scheme and credentials, then
// CollapseDotSegments.
UnicodeString RemoveDoubleSeparators(const UnicodeString& path);
RawByteString RemoveDoubleSeparatorsA(const RawByteString& path);

// Removes a final "/." and every whole ".." segment together with the
// segment before it (never a segment that is empty or all dots, never into a
// URL's scheme and host). A relative path stays relative, an absolute one
// keeps its root. A result that begins with "/.." loses its first "/".
UnicodeString CollapseDotSegments(const UnicodeString& path);
// The same with another separator; the flag has no effect (it is part of the
// form the ZIP extraction calls).
UnicodeString CollapseDotSegments(const UnicodeString& path, char16_t separator, bool flag);
// Byte-string form; keeps a leading "/..".
RawByteString CollapseDotSegmentsA(const RawByteString& path);

// For a URL its path part ("/" when it has none); any other text unchanged.
UnicodeString UrlPathPart(const UnicodeString& path);

// True when the folder exists afterwards, creating missing levels from the
// top down. An empty path is true; a URL is false with last error 55.
// Otherwise a failure leaves the Windows code of the failed creation as the
// last error. A folder that another thread or process makes meanwhile
// counts as success.
bool MakeSurePathExists(const UnicodeString& path);
inline bool EnsurePathExists(const UnicodeString& path) { return MakeSurePathExists(path); }
// Creates one folder (CreateDirectoryW).
bool CreateDirectoryChecked(const UnicodeString& path);

}  // namespace vantorell
