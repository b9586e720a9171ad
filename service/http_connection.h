#pragma once
// One connection of the web status server, as the server's event loop sees
// it: the bytes received and not yet handed on, the reply bytes not yet
// sent, and where the connection stands. The loop reads a request whole
// (head and body) before a worker gets it, and sends the reply after the
// worker is done, so that no worker ever waits for a client: a slow or
// silent client costs a buffer, never a thread.
//
// The limits that keep clients that mean harm from holding the server:
// a head of at most kMaxWebHeadBytes and kMaxWebHeaderLines lines (else
// 431), a body of at most kMaxWebRequestBody bytes with a Content-Length
// (else 413 or 411), the whole request within kWebRequestDeadlineMs of its
// first byte (else 408), a reply sent within kWebWriteTimeoutSeconds, an
// idle keep-alive connection closed after kKeepAliveSeconds. An error reply
// closes the connection; what the client still sends is read and dropped
// for a moment, so that it sees the reply.
//
// Threads: the event loop (or ServeConnection's caller) owns the object and
// calls everything but the processing pair; a worker calls Request and
// EndProcessing between BeginProcessing and the hand-back, while the loop
// leaves the object alone.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/types.h"

namespace vantorell {

inline constexpr int kKeepAliveSeconds = 3;
inline constexpr int kMaxRequestsPerConnection = 100000;
inline constexpr int kWebWriteTimeoutSeconds = 10;
inline constexpr int64_t kWebRequestDeadlineMs = 10000;
inline constexpr size_t kMaxWebHeadBytes = 32 * 1024;
inline constexpr int kMaxWebHeaderLines = 100;
inline constexpr size_t kMaxWebRequestBody = 1024 * 1024;
// How long a connection closed after an error reply still takes the
// client's bytes.
inline constexpr int64_t kWebLingerMs = 1000;

int64_t WebNowMs();

// Test seam: the overall deadline of a request in ms (0 restores
// kWebRequestDeadlineMs).
void SetWebRequestDeadlineForTesting(int64_t milliseconds);

class TWebConnection {
 public:
  enum class TState {
    Idle,        // waiting for a request (keep-alive)
    Reading,     // a request has begun
    Ready,       // a whole request waits for a worker
    Processing,  // a worker has it
    Writing,     // the reply is being sent
    Lingering,   // an error reply was sent; the rest is dropped until the end
    Closed,
  };

  // Takes Fd (an accepted socket) over and makes it non-blocking.
  TWebConnection(int fd, int64_t now_ms);
  // Closes the socket when it is still open.
  ~TWebConnection();
  TWebConnection(const TWebConnection&) = delete;
  TWebConnection& operator=(const TWebConnection&) = delete;

  int Fd() const { return fd_; }
  TState State() const { return state_; }
  bool Closed() const { return state_ == TState::Closed; }
  // POLLIN and POLLOUT as the state needs them; 0 while a worker has the
  // request or the connection is closed.
  short WantedEvents() const;
  // When the state's time is up (steady milliseconds).
  int64_t Deadline() const;
  // When the connection began what it is doing (for choosing connections
  // to shed: the one that has taken longest goes first).
  int64_t Since() const { return since_ms_; }
  size_t InputBytes() const { return input_.size() - input_at_; }
  size_t OutputBytes() const { return output_.size() - output_at_; }

  // The socket is readable: reads what it has, at most Room bytes into the
  // request buffer, and looks at what arrived. False when reading had to
  // stop because Room was used up.
  bool OnReadable(int64_t now_ms, size_t room);
  // The socket is writable: sends what waits.
  void OnWritable(int64_t now_ms);
  // The state's time is up.
  void OnDeadline(int64_t now_ms);
  // Closes the socket now.
  void Close();

  // Ready → Processing.
  void BeginProcessing();
  // The whole request: head and body.
  std::string_view Request() const;
  // The worker's reply; Close_after: the connection ends once it is sent.
  // Tries to send it at once.
  void EndProcessing(std::string reply, bool close_after, int64_t now_ms);
  // Requests answered on this connection.
  int Served() const { return served_; }

  // Peer and local address as text (IPv4; empty otherwise) and port.
  const RawByteString& PeerAddress() const { return peer_ip_; }
  int PeerPort() const { return peer_port_; }
  const RawByteString& LocalAddress() const { return local_ip_; }
  int LocalPort() const { return local_port_; }

 private:
  // Looks at the buffered bytes: skips blank lines before a request, finds
  // the end of the head within the limits, takes the body length, and
  // moves on to Ready when the request is whole.
  void Examine(int64_t now_ms);
  // What the head says about a body; false after an error reply.
  bool ReadHead(int64_t now_ms);
  // Sends an error reply and lingers.
  void Refuse(int status, const char* reason, int64_t now_ms);
  void Queue(std::string bytes, int64_t now_ms);
  // Sends without waiting; false when the connection failed.
  bool Flush();
  // After a reply was sent whole.
  void ReplySent(int64_t now_ms);

  int fd_;
  TState state_ = TState::Idle;
  int64_t since_ms_;
  int64_t write_since_ms_ = 0;
  std::string input_;
  size_t input_at_ = 0;
  // Head scan (offsets into input_ from input_at_).
  size_t scanned_ = 0;
  size_t line_start_ = 0;
  int lines_ = 0;
  size_t head_length_ = 0;  // 0 until the head is whole
  size_t request_length_ = 0;
  std::string output_;
  size_t output_at_ = 0;
  bool close_after_output_ = false;
  bool linger_after_output_ = false;
  // The client has closed its side: nothing more will come.
  bool eof_ = false;
  int served_ = 0;
  RawByteString peer_ip_;
  int peer_port_ = 0;
  RawByteString local_ip_;
  int local_port_ = 0;
};

}  // namespace vantorell
