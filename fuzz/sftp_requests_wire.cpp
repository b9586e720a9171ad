// SFTP packets as a client sends them: one input is one packet (the type
// byte and the body, without the length), taken apart as the connection
// does. Then a reply of each kind is made from what was read.
//
// Checks:
// - every field read points into the packet;
// - every reply is framed: its length field gives the bytes that follow,
//   and the request's id follows the type byte.
#include "service/sftp_requests_wire.h"

#include <cstring>
#include <string>
#include <string_view>

#include "support/fuzz_support.h"

using namespace vantorell;

namespace {

bool Inside(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

uint32_t U32At(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxSFTPPacket) return 0;  // the connection reads no more
  const std::string_view packet(reinterpret_cast<const char*>(data), size);
  TSFTPRequest request;
  uint32_t id = 0;
  bool has_id = false;
  const bool ok = ParseSFTPRequest(packet, request, id, has_id);
  fuzz::Check(!ok || has_id, "a request without an id was taken");
  for (const std::string_view field :
       {request.Path, request.Data, request.Handle, request.Extension}) {
    fuzz::Check(Inside(field, packet), "a field points outside the packet");
  }
  if (!has_id) return 0;
  TSFTPReply reply;
  reply.Message = std::string(request.Path);
  reply.Handle = std::string(request.Handle);
  reply.Data = request.Data;
  reply.Names.push_back(
      TSFTPName{std::string(request.Path), std::string(request.Data), request.Attrs});
  reply.Attrs = request.Attrs;
  reply.Body = std::string(request.Extension);
  for (const TSFTPReply::TKind kind :
       {TSFTPReply::TKind::Status, TSFTPReply::TKind::Handle, TSFTPReply::TKind::Data,
        TSFTPReply::TKind::Names, TSFTPReply::TKind::Attrs, TSFTPReply::TKind::Extended}) {
    reply.Kind = kind;
    std::string out;
    AppendSFTPReply(id, reply, out);
    fuzz::Check(out.size() >= 9 && U32At(out, 0) == out.size() - 4, "a reply's length is wrong");
    fuzz::Check(U32At(out, 5) == id, "a reply does not carry the request's id");
  }
  return 0;
}
