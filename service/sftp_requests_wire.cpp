/*
 * Turns the bytes of one SFTP packet into a TSFTPRequest, and a TSFTPReply back into bytes.
 * Parsing runs a TReader over the packet in field order and asks at the end whether everything
 * fitted, so a field needs no check of its own. Writing goes through the Put functions, which
 * append to the caller's buffer between StartPacket and FinishPacket. Nothing is kept between
 * calls.
 */
#include "service/sftp_requests_wire.h"

namespace vantorell {

namespace {

constexpr uint8_t kSFTPStatusReply = 101;
constexpr uint8_t kSFTPHandleReply = 102;
constexpr uint8_t kSFTPDataReply = 103;
constexpr uint8_t kSFTPNameReply = 104;
constexpr uint8_t kSFTPAttrsReply = 105;
constexpr uint8_t kSFTPExtendedReply = 201;
constexpr uint32_t kSFTPAttrExtended = 0x80000000u;

// Reads the fields of a packet in order; any read past the end fails and
// leaves the reader failed.
class TReader {
 public:
  explicit TReader(std::string_view data) : data_(data) {}
  bool Ok() const { return ok_; }
  uint8_t Byte() {
    if (!Need(1)) return 0;
    return static_cast<uint8_t>(data_[at_++]);
  }
  // Big-endian, as SFTP sends integers: the bytes 00 00 01 02 give 258. The cast to uint8_t keeps
  // a byte of 0x80 or more from being sign-extended over the bits already gathered.
  uint32_t U32() {
    if (!Need(4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(data_[at_++]);
    return v;
  }
  uint64_t U64() {
    const uint64_t high = U32();
    return (high << 32) | U32();
  }
  // The length comes from the peer, so it is tested before the view is made. After a failure U32
  // gives 0, yet Need(0) still fails and the result is an empty view.
  std::string_view String() {
    const uint32_t length = U32();
    if (!Need(length)) return std::string_view();
    const std::string_view s = data_.substr(at_, length);
    at_ += length;
    return s;
  }
  // A field is present only where its flag is set, in this fixed order: flags of 0x5 are followed
  // by 8 bytes of size and 4 of permissions.
  void Attributes(TSFTPAttributes& a) {
    a = TSFTPAttributes();
    a.Flags = U32();
    if ((a.Flags & kSFTPAttrSize) != 0) a.Size = U64();
    if ((a.Flags & kSFTPAttrUidGid) != 0) {
      a.Uid = U32();
      a.Gid = U32();
    }
    if ((a.Flags & kSFTPAttrPermissions) != 0) a.Permissions = U32();
    if ((a.Flags & kSFTPAttrTimes) != 0) {
      a.Atime = U32();
      a.Mtime = U32();
    }
    if ((a.Flags & kSFTPAttrExtended) != 0) {
      // Named extensions: none is understood; each is two strings, and
      // their count is bounded by what the packet holds.
      const uint32_t count = U32();
      // A pair takes at least 8 bytes, so a count of 0xFFFFFFFF with 100 bytes left ends after at
      // most 13 rounds, when ok_ turns false.
      for (uint32_t i = 0; i < count && ok_; ++i) {
        String();
        String();
      }
    }
  }

 private:
  bool Need(size_t n) {
    // at_ never passes the end, so the subtraction cannot wrap; at_ + n could, where size_t has 32
    // bits.
    if (ok_ && data_.size() - at_ >= n) return true;
    ok_ = false;
    return false;
  }
  std::string_view data_;
  size_t at_ = 0;
  bool ok_ = true;
};

void PutU32(std::string& out, uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(bytes, 4);
}

void PutU64(std::string& out, uint64_t v) {
  PutU32(out, static_cast<uint32_t>(v >> 32));
  PutU32(out, static_cast<uint32_t>(v));
}

void PutString(std::string& out, std::string_view s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out.append(s.data(), s.size());
}

void PutAttributes(std::string& out, const TSFTPAttributes& a) {
  // The extension flag is dropped because no extension list is written: flags of 0x80000004 go out
  // as 0x4, followed by the permissions alone.
  const uint32_t flags =
      a.Flags & (kSFTPAttrSize | kSFTPAttrUidGid | kSFTPAttrPermissions | kSFTPAttrTimes);
  PutU32(out, flags);
  if ((flags & kSFTPAttrSize) != 0) PutU64(out, a.Size);
  if ((flags & kSFTPAttrUidGid) != 0) {
    PutU32(out, a.Uid);
    PutU32(out, a.Gid);
  }
  if ((flags & kSFTPAttrPermissions) != 0) PutU32(out, a.Permissions);
  if ((flags & kSFTPAttrTimes) != 0) {
    PutU32(out, a.Atime);
    PutU32(out, a.Mtime);
  }
}

// Starts a packet of Type in Out; FinishPacket fills in its length.
size_t StartPacket(std::string& out, uint8_t type) {
  // An offset rather than a pointer: out may hold earlier packets, and its storage can move as it
  // grows.
  const size_t start = out.size();
  PutU32(out, 0);
  out += static_cast<char>(type);
  return start;
}

void FinishPacket(std::string& out, size_t start) {
  // The length leaves out its own 4 bytes: a handle reply with a 4-byte handle has 1 + 4 + 4 + 4 =
  // 13.
  const uint32_t length = static_cast<uint32_t>(out.size() - start - 4);
  for (int i = 0; i < 4; ++i) {
    out[start + static_cast<size_t>(i)] = static_cast<char>(length >> (24 - 8 * i));
  }
}

}  // namespace

bool ParseSFTPRequest(std::string_view packet, TSFTPRequest& request, uint32_t& id, bool& has_id) {
  request = TSFTPRequest();
  TReader in(packet);
  request.Type = in.Byte();
  id = in.U32();
  // Settled before the body is read, so that a packet broken further on can still be answered
  // under its id.
  has_id = in.Ok();
  switch (request.Type) {
    case kSFTPOpen:
      request.Path = in.String();
      request.Flags = in.U32();
      in.Attributes(request.Attrs);
      break;
    case kSFTPClose:
    case kSFTPFstat:
    case kSFTPReaddir:
      request.Handle = in.String();
      break;
    case kSFTPRead:
      request.Handle = in.String();
      request.Offset = in.U64();
      request.Length = in.U32();
      break;
    case kSFTPWrite:
      request.Handle = in.String();
      request.Offset = in.U64();
      request.Data = in.String();
      break;
    case kSFTPLstat:
    case kSFTPStat:
    case kSFTPOpendir:
    case kSFTPRemove:
    case kSFTPRmdir:
    case kSFTPRealpath:
    case kSFTPReadlink:
      request.Path = in.String();
      break;
    case kSFTPSetstat:
    case kSFTPMkdir:
      request.Path = in.String();
      in.Attributes(request.Attrs);
      break;
    case kSFTPFsetstat:
      request.Handle = in.String();
      in.Attributes(request.Attrs);
      break;
    case kSFTPRename:
    case kSFTPSymlink:
      request.Path = in.String();
      request.Data = in.String();
      break;
    case kSFTPExtended:
      request.Extension = in.String();
      // The extensions served name two paths; the others are refused by
      // name, whatever follows.
      if (in.Ok() && request.Extension == "posix-rename@openssh.com") {
        request.Path = in.String();
        request.Data = in.String();
      }
      break;
    default:
      break;  // refused by the handler as unsupported
  }
  // Bytes left over after the last field are no error; only a field that ran past the end is.
  return in.Ok();
}

void AppendSFTPReply(uint32_t id, const TSFTPReply& reply, std::string& out) {
  size_t start = 0;
  switch (reply.Kind) {
    case TSFTPReply::TKind::Status:
      start = StartPacket(out, kSFTPStatusReply);
      PutU32(out, id);
      PutU32(out, reply.Status);
      PutString(out, reply.Message);
      PutString(out, "");  // language tag
      break;
    case TSFTPReply::TKind::Handle:
      start = StartPacket(out, kSFTPHandleReply);
      PutU32(out, id);
      PutString(out, reply.Handle);
      break;
    case TSFTPReply::TKind::Data:
      start = StartPacket(out, kSFTPDataReply);
      PutU32(out, id);
      // The bytes are copied into out here, so the handler's buffer may be reused once this
      // returns.
      PutString(out, reply.Data);
      break;
    case TSFTPReply::TKind::Names:
      start = StartPacket(out, kSFTPNameReply);
      PutU32(out, id);
      PutU32(out, static_cast<uint32_t>(reply.Names.size()));
      for (const TSFTPName& name : reply.Names) {
        PutString(out, name.Name);
        PutString(out, name.LongName);
        PutAttributes(out, name.Attrs);
      }
      break;
    case TSFTPReply::TKind::Attrs:
      start = StartPacket(out, kSFTPAttrsReply);
      PutU32(out, id);
      PutAttributes(out, reply.Attrs);
      break;
    case TSFTPReply::TKind::Extended:
      start = StartPacket(out, kSFTPExtendedReply);
      PutU32(out, id);
      out += reply.Body;
      break;
  }
  FinishPacket(out, start);
}

void AppendSFTPVersion(std::string& out) {
  // Unlike the replies above, this packet carries no request id; pairs of extension name and value
  // follow the version.
  const size_t start = StartPacket(out, kSFTPVersion);
  PutU32(out, kSFTPProtocolVersion);
  PutString(out, "posix-rename@openssh.com");
  PutString(out, "1");
  PutString(out, "limits@openssh.com");
  PutString(out, "1");
  FinishPacket(out, start);
}

}  // namespace vantorell
