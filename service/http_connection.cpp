/*
 * Drives one client connection as a state machine over a non-blocking socket. OnReadable gathers
 * bytes and Examine looks for a whole request, going from Idle through Reading to Ready; the
 * caller then uses BeginProcessing, Request and EndProcessing, in that order, to answer it. The
 * reply leaves through Queue and Flush, and ReplySent either looks for the next request or lets
 * the connection linger before it closes. WantedEvents and Deadline tell an event loop what to
 * wait for, and OnWritable and OnDeadline carry on from there. Offsets into a request count from
 * input_at_, the first input byte not yet consumed.
 */
#include "service/http_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace vantorell {

namespace {

// Bytes read from one connection in one turn, so that one fast client does
// not keep the event loop from the others.
constexpr size_t kReadTurnBytes = 64 * 1024;
// Buffers larger than this are given back once they are empty.
constexpr size_t kKeptBufferBytes = 16 * 1024;
constexpr const char* kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Shared by all connections and read at each Deadline call, so a change also moves the deadline of
// a request already being read.
std::atomic<int64_t> request_deadline_ms{kWebRequestDeadlineMs};

RawByteString AddressText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
  return text;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

void SetWebRequestDeadlineForTesting(int64_t milliseconds) {
  request_deadline_ms.store(milliseconds > 0 ? milliseconds : kWebRequestDeadlineMs);
}

int64_t WebNowMs() {
  // The steady clock does not jump when the system time is set, so differences between two
  // readings stay usable as timeouts.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TWebConnection::TWebConnection(int fd, int64_t now_ms) : fd_(fd), since_ms_(now_ms) {
  const int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  sockaddr_in address{};
  socklen_t len = sizeof(address);
  // Only an IPv4 peer gets its address recorded and TCP_NODELAY set, which sends small replies
  // without waiting to fill a packet.
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &len) == 0 &&
      address.sin_family == AF_INET) {
    peer_ip_ = AddressText(address);
    peer_port_ = ntohs(address.sin_port);
    const int yes = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  }
  len = sizeof(address);
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &len) == 0 &&
      address.sin_family == AF_INET) {
    local_ip_ = AddressText(address);
    local_port_ = ntohs(address.sin_port);
  }
}

TWebConnection::~TWebConnection() { Close(); }

void TWebConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  // A later call, such as the destructor's, finds -1 and does not close a descriptor number that
  // may have been reused.
  fd_ = -1;
  state_ = TState::Closed;
  // Swapping with an empty string gives the memory back, which clear() need not do. Views returned
  // by Request end here.
  std::string().swap(input_);
  std::string().swap(output_);
  input_at_ = 0;
  output_at_ = 0;
}

short TWebConnection::WantedEvents() const {
  switch (state_) {
    case TState::Idle:
    case TState::Reading:
      // Output can be pending while a request is still being read: the "100 Continue" reply may
      // not have gone out whole.
      return static_cast<short>(POLLIN | (OutputBytes() > 0 ? POLLOUT : 0));
    case TState::Writing:
      return POLLOUT;
    case TState::Lingering:
      return OutputBytes() > 0 ? POLLOUT : POLLIN;
    default:
      return 0;
  }
}

int64_t TWebConnection::Deadline() const {
  switch (state_) {
    case TState::Idle:
      return since_ms_ + int64_t{kKeepAliveSeconds} * 1000;
    case TState::Reading:
      // Counted from when Examine saw the first byte of the request; later bytes do not extend it,
      // so a client sending slowly gets no extra time.
      return since_ms_ + request_deadline_ms.load(std::memory_order_relaxed);
    case TState::Writing:
      // Queue sets this start when no output was waiting, and partial sends do not move it: the
      // limit covers the whole reply, not each step.
      return write_since_ms_ + int64_t{kWebWriteTimeoutSeconds} * 1000;
    case TState::Lingering:
      return since_ms_ + kWebLingerMs;
    default:
      return INT64_MAX;
  }
}

// Room is the number of bytes the caller allows. False means that room ran out before the current
// request had all it may take; true also covers a connection closed here.
bool TWebConnection::OnReadable(int64_t now_ms, size_t room) {
  if (state_ == TState::Lingering) {
    // What the client still sends after an error reply is dropped.
    char sink[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_, sink, sizeof(sink), MSG_DONTWAIT);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      Close();
      return true;
    }
  }
  if (state_ != TState::Idle && state_ != TState::Reading) return true;
  // What the current request may still take: the rest of its head, or the
  // rest of its body. Later requests wait in the socket.
  size_t own = kMaxWebHeadBytes + 1 > InputBytes() ? kMaxWebHeadBytes + 1 - InputBytes() : 0;
  // With the head known, Examine has left the state at Reading only because bytes are missing, so
  // this difference is above zero. Without it, one byte over the head limit may be read, which
  // lets Examine notice the excess.
  if (head_length_ > 0) own = request_length_ - InputBytes();
  const size_t want = std::min({own, room, kReadTurnBytes});
  bool room_left = true;
  if (want == 0) return false;
  // The consumed front is removed only once it makes up half the buffer, so a move never copies
  // more than was consumed: with 6,000 of 10,000 bytes consumed, 4,000 are moved.
  if (input_at_ > 0 && input_at_ * 2 >= input_.size()) {
    input_.erase(0, input_at_);
    input_at_ = 0;
  }
  // Read into a buffer of our own first: a connection's buffer grows by
  // what arrived, never by what might.
  char chunk[16384];
  size_t got = 0;
  while (got < want) {
    const ssize_t n = ::recv(fd_, chunk, std::min(sizeof(chunk), want - got), MSG_DONTWAIT);
    if (n > 0) {
      input_.append(chunk, static_cast<size_t>(n));
      got += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) {
      Close();
      return true;
    }
    // The client has sent all it will: what is whole is still answered.
    eof_ = true;
    break;
  }
  if (got == want && want == room && want < own) room_left = false;
  Examine(now_ms);
  // A request not yet whole is abandoned.
  if (eof_ && (state_ == TState::Idle || state_ == TState::Reading)) Close();
  return room_left;
}

// Called after each read and again by ReplySent, because the next request may already be buffered.
// The scan resumes at scanned_, so bytes seen earlier are not searched again.
void TWebConnection::Examine(int64_t now_ms) {
  if (state_ == TState::Idle) {
    // Blank lines before a request are allowed.
    while (input_at_ < input_.size() && (input_[input_at_] == '\r' || input_[input_at_] == '\n')) {
      ++input_at_;
    }
    if (InputBytes() == 0) return;
    state_ = TState::Reading;
    since_ms_ = now_ms;
    // These offsets are relative to input_at_, so they are reset only after the blank lines have
    // been skipped, and removing consumed bytes in OnReadable does not disturb them.
    scanned_ = 0;
    line_start_ = 0;
    lines_ = 0;
    head_length_ = 0;
    request_length_ = 0;
  }
  if (state_ != TState::Reading) return;
  if (head_length_ == 0) {
    const char* data = input_.data() + input_at_;
    const size_t size = InputBytes();
    for (size_t i = scanned_; i < size; ++i) {
      if (data[i] != '\n') continue;
      // Lines may end in LF or CRLF. For "GET / HTTP/1.1\r\n\r\n" the first LF is at 15, giving
      // length 14 without the CR; the next line starts at 16, its LF at 17 leaves length 0, and
      // the head is 18 bytes long.
      size_t length = i - line_start_;
      if (length > 0 && data[i - 1] == '\r') --length;
      if (length == 0) {
        head_length_ = i + 1;
        break;
      }
      // The request line and the header lines.
      if (++lines_ > kMaxWebHeaderLines + 1) {
        Refuse(431, "Request Header Fields Too Large", now_ms);
        return;
      }
      line_start_ = i + 1;
    }
    scanned_ = head_length_ > 0 ? head_length_ : size;
    // The first test catches a head that is already too long without its end in sight, the second
    // one whose end arrived in the same read that passed the limit.
    if ((head_length_ == 0 && size > kMaxWebHeadBytes) || head_length_ > kMaxWebHeadBytes) {
      Refuse(431, "Request Header Fields Too Large", now_ms);
      return;
    }
    if (head_length_ == 0) return;
    // Must stop here after a refusal: Refuse has emptied the input and set request_length_ to 0,
    // so the comparison below would hold and mark the connection Ready.
    if (!ReadHead(now_ms)) return;
  }
  // Bytes beyond request_length_ stay in the buffer as the start of the next request.
  if (InputBytes() >= request_length_) state_ = TState::Ready;
}

bool TWebConnection::ReadHead(int64_t now_ms) {
  std::string_view head(input_.data() + input_at_, head_length_);
  bool have_length = false;
  uint64_t length = 0;
  // The Expect line is only marked during the loop and removed after it, because head and line are
  // views into input_ that an erase would shift.
  size_t expect_at = 0;
  size_t expect_end = 0;
  size_t at = head.find('\n') + 1;  // after the request line
  while (at < head.size()) {
    size_t end = head.find('\n', at);
    if (end == std::string_view::npos) end = head.size() - 1;
    const std::string_view line = head.substr(at, end - at);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = Trim(line.substr(colon + 1));
      if (SameNoCase(name, "Content-Length")) {
        uint64_t v = 0;
        // At most 18 digits, leading zeros included, keeps the value below 10^18, so the sum below
        // cannot overflow 64 bits.
        if (value.empty() || value.size() > 18) {
          Refuse(400, "Bad Request", now_ms);
          return false;
        }
        for (char c : value) {
          if (c < '0' || c > '9') {
            Refuse(400, "Bad Request", now_ms);
            return false;
          }
          v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        // A repeated header with the same number is accepted; two different numbers would leave
        // the end of the body undecided.
        if (have_length && v != length) {
          Refuse(400, "Bad Request", now_ms);
          return false;
        }
        have_length = true;
        length = v;
      } else if (SameNoCase(name, "Transfer-Encoding")) {
        // Bodies come with their length here (forms are small).
        Refuse(411, "Length Required", now_ms);
        return false;
      } else if (SameNoCase(name, "Expect") && SameNoCase(value, "100-continue")) {
        expect_at = at;
        expect_end = end + 1;
      }
    }
    at = end + 1;
  }
  if (length > kMaxWebRequestBody) {
    Refuse(413, "Payload Too Large", now_ms);
    return false;
  }
  if (expect_end > 0) {
    // The client waits for leave to send its body: it gets it now, and the
    // parser behind us does not give it a second time.
    input_.erase(input_at_ + expect_at, expect_end - expect_at);
    // The head shrinks with the removed line, so that the body is still found right behind it.
    // Leave is sent only while part of the body is missing.
    head_length_ -= expect_end - expect_at;
    if (length > 0 && InputBytes() < head_length_ + length) Queue(kContinue, now_ms);
  }
  request_length_ = head_length_ + static_cast<size_t>(length);
  // Queue closes the connection when sending fails, and then there is no request left to go on
  // with.
  return state_ != TState::Closed;
}

void TWebConnection::Refuse(int status, const char* reason, int64_t now_ms) {
  const std::string body = std::string(reason) + ".";
  Queue("HTTP/1.1 " + std::to_string(status) + " " + reason +
            "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body,
        now_ms);
  input_.clear();
  input_at_ = 0;
  head_length_ = 0;
  request_length_ = 0;
  // Queue may have closed the connection; setting Lingering then would bring a closed one back
  // without a descriptor.
  if (state_ == TState::Closed) return;
  state_ = TState::Lingering;
  since_ms_ = now_ms;
  // The flag asks for the shutdown once the output is empty. OnWritable is called directly because
  // the reply may have left already, and WantedEvents would then ask only for POLLIN.
  linger_after_output_ = true;
  OnWritable(now_ms);
}

void TWebConnection::Queue(std::string bytes, int64_t now_ms) {
  if (state_ == TState::Closed) return;
  if (output_at_ > 0 && output_at_ == output_.size()) {
    output_.clear();
    output_at_ = 0;
  }
  if (OutputBytes() == 0) write_since_ms_ = now_ms;
  output_ += bytes;
  // Sending is tried at once, so a short reply often needs no turn of the event loop. Callers must
  // check the state afterwards, as a failed send closes the connection.
  if (!Flush()) Close();
}

bool TWebConnection::Flush() {
  while (OutputBytes() > 0) {
    // MSG_NOSIGNAL makes a send to a client that has gone return an error instead of raising
    // SIGPIPE, which by default ends the process.
    const ssize_t n =
        ::send(fd_, output_.data() + output_at_, OutputBytes(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      output_at_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // True means no failure, not that all is sent; callers look at OutputBytes for that.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  // An idle connection keeps no large buffer.
  if (output_.capacity() > kKeptBufferBytes) {
    std::string().swap(output_);
  } else {
    output_.clear();
  }
  output_at_ = 0;
  return true;
}

void TWebConnection::OnWritable(int64_t now_ms) {
  if (state_ == TState::Closed) return;
  if (!Flush()) {
    Close();
    return;
  }
  if (OutputBytes() > 0) return;
  // Only a reply in Writing completes a request. A "100 Continue" that finishes during Reading
  // just empties the output.
  if (state_ == TState::Writing) {
    ReplySent(now_ms);
  } else if (state_ == TState::Lingering && linger_after_output_) {
    // The reply is out: the client sees the end, and what it still sends
    // is dropped until it closes too.
    linger_after_output_ = false;
    ::shutdown(fd_, SHUT_WR);
  }
}

void TWebConnection::OnDeadline(int64_t now_ms) {
  switch (state_) {
    case TState::Reading:
      // The client has begun a request and is told why it ends; Refuse also restarts since_ms_,
      // which gives the lingering its own time. The states below close without a reply.
      Refuse(408, "Request Timeout", now_ms);
      break;
    case TState::Idle:
    case TState::Writing:
    case TState::Lingering:
      Close();
      break;
    default:
      break;
  }
}

void TWebConnection::BeginProcessing() { state_ = TState::Processing; }

std::string_view TWebConnection::Request() const {
  // The view points into input_ and holds until EndProcessing or Close; meanwhile OnReadable
  // returns before it touches the buffer.
  return std::string_view(input_.data() + input_at_, request_length_);
}

void TWebConnection::EndProcessing(std::string reply, bool close_after, int64_t now_ms) {
  input_at_ += request_length_;
  head_length_ = 0;
  request_length_ = 0;
  ++served_;
  // Set before Queue, so that a send failure there can still change it to Closed.
  state_ = TState::Writing;
  close_after_output_ = close_after;
  Queue(std::move(reply), now_ms);
  // When Queue sent everything, WantedEvents is not needed to report the end, and the next request
  // can be examined now.
  if (state_ == TState::Writing && OutputBytes() == 0) ReplySent(now_ms);
}

void TWebConnection::ReplySent(int64_t now_ms) {
  since_ms_ = now_ms;
  if (eof_ && !close_after_output_) {
    // The client sent nothing more than what is answered now.
    state_ = TState::Idle;
    // The client has ended its sending side, but whole requests still in the buffer are answered
    // one after another; an incomplete one closes the connection.
    Examine(now_ms);
    if (state_ == TState::Idle || state_ == TState::Reading) Close();
    return;
  }
  if (close_after_output_) {
    // The reply is out, so only the sending side is shut. Closing at once with unread input could
    // reset the connection and cost the client the end of the reply; OnReadable drops that input
    // until the client closes or the linger time ends.
    close_after_output_ = false;
    input_.clear();
    input_at_ = 0;
    state_ = TState::Lingering;
    ::shutdown(fd_, SHUT_WR);
    return;
  }
  state_ = TState::Idle;
  // A large buffer is given back only when empty, since it may hold the beginning of the next
  // request.
  if (InputBytes() == 0 && input_.capacity() > kKeptBufferBytes) {
    std::string().swap(input_);
    input_at_ = 0;
  }
  // A request sent right behind the last one may be here already.
  Examine(now_ms);
}

}  // namespace vantorell
