#pragma once
// What the system layer asks of the folders above it, in one place: each
// hook is an atomic function pointer (filling and reading never race), empty
// until a program fills it at start-up (service/program_hooks.cpp, in module
// order); an empty hook means that its feature is not there (see each).
//
// Filled on the main thread before the service's threads start and emptied
// after they end; any thread may read a hook.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/types.h"

namespace vantorell {

class TPasswordString;
class TStream;
class TUserSettingsStore;
class TVxUnpackView;

// The network client's HTTP GET (no reply list, no proxy, no credentials):
// true for a reply status from 200 to 207.
using HttpGetFunc = bool (*)(const RawByteString& url, uint32_t timeout_ms);

// Asks for the password of a Vx-packed side; false: none given.
using TVxPasswordCallback = std::function<bool(TPasswordString& password)>;
// Opens the restored bytes of a packed stream (rewound first): a view; or
// null with result 0 when the stream holds no Vx data (it is then compared
// as it is); or null with result 1 when it cannot be unpacked (a multi-file
// archive of more than two files, a stream that cannot be decoded).
using TFileCopyVxOpenFunc = std::unique_ptr<TVxUnpackView> (*)(TStream& packed,
                                                               const TPasswordString& password,
                                                               const TVxPasswordCallback& callback,
                                                               int32_t& result);
// The underlying stream of a Vx stream, or the source stream of a Vx reader
// stream; null for any other stream.
using VxInnerStreamFunc = TStream* (*)(TStream* stream);

// Opens (loads) the writeable INI file at Path; the file is written when the
// object is freed after a change.
using OpenUserSettingsFileFunc = std::unique_ptr<TUserSettingsStore> (*)(const UnicodeString& path);
// The XML settings file's registry API: Name of Key under Root ("" when
// missing or on any failure; access_flags widen the access mask), and a
// write of Name under Key (created when missing); false when it could not be
// written.
using DirectReadRegistryFunc = RawByteString (*)(uint32_t root, const RawByteString& key,
                                                 const RawByteString& name, uint32_t access_flags);
using RegistryWriteStringFunc = bool (*)(uint32_t root, const RawByteString& key,
                                         const RawByteString& name, const RawByteString& value);

struct TSystemHooks {
  // net: the command runner's "HTTP GET" lines (empty: Promise).
  std::atomic<HttpGetFunc> HttpGetIntoList{nullptr};
  // archive: the file copy compares against a Vx-packed side (empty: not
  // available; Promise), and the stream diagnostics look into the Vx streams
  // (empty: there are no Vx streams).
  std::atomic<TFileCopyVxOpenFunc> FileCopyVxOpen{nullptr};
  std::atomic<VxInnerStreamFunc> VxUnderlyingStream{nullptr};
  std::atomic<VxInnerStreamFunc> VxReaderSource{nullptr};
  // settings: the user settings file is an INI file; the registry-style
  // values that are not the user's own live in the XML settings file
  // (empty: Promise).
  std::atomic<OpenUserSettingsFileFunc> OpenUserSettingsFile{nullptr};
  std::atomic<DirectReadRegistryFunc> DirectReadRegistry{nullptr};
  std::atomic<RegistryWriteStringFunc> RegistryWriteString{nullptr};
};

// Constant-initialised (every member starts empty), so no start-up order
// matters.
inline TSystemHooks SystemHooks;

}  // namespace vantorell
