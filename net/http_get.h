#pragma once
// The one-call HTTP GET of the system: the "stop" and "status" commands and
// the command runner's "HTTP GET" lines. Each call makes its own client,
// follows up to two redirects, counts a final status of 200 to 207 as
// success and frees the client; calls from different threads run in
// parallel.
#include <cstdint>

#include "foundation/string_list.h"
#include "foundation/types.h"

namespace vantorell {

// True when the final exchange completed with a status of 200 to 207; List
// (may be null) gets the body's lines. Reraise: a failure leaves as an
// exception, else it only makes the result false. TimeoutMs bounds sending
// and the reply (0: 60,000 ms). A body longer than MaxBody bytes fails.
bool HttpGetIntoList(const RawByteString& url, TAnsiStringList* list, bool reraise,
                     int32_t timeout_ms, int64_t max_body = INT64_MAX);
// The body's lines, each followed by LF; empty after a failure (Reraise
// false). Bodies are bounded by MaxBody bytes.
RawByteString HttpGetAsString(const RawByteString& url, bool reraise, int32_t timeout_ms,
                              int64_t max_body = 65536);

// Most bytes of a body fetched by a command line's HTTP GET.
inline constexpr int64_t kCommandHttpGetMaxBody = 1048576;
// The command runner's HTTP GET: no list, errors not raised.
bool CommandHttpGet(const RawByteString& url, uint32_t timeout_ms);

// An excerpt of a reply body for a message: at most 512 bytes, control
// characters dropped.
RawByteString BodyExcerpt(const RawByteString& body);

}  // namespace vantorell
