/*
 * Exercises the pipe layer from its byte format up to its sockets, mostly without a real pipe
 * server. A frame built by BuildPipeFrame goes into a receive stream, ExtractMessages cuts it out
 * and stores the payload under a ticket, and the receiver gets a message with that ticket, which
 * it redeems once with TakePipePayload. Further tests cover the write queue, the frame skipper,
 * the table of tracked sockets, the registry of valid objects and the module's start and end. Much
 * of this state is process-wide, so tests either compare with a value read beforehand or undo
 * their changes.
 */
#include "system/unix_pipes.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/exception_report.h"
#include "foundation/foundation_hooks.h"
#include "foundation/messages.h"
#include "support/test_application.h"

namespace vantorell {
namespace {

// Returns the raw bytes of one frame: an 8-byte start marker, a 4-byte length, the payload and an
// 8-byte end marker, so 20 bytes more than the payload. The explicit count matters because the
// length field holds zero bytes.
std::string Frame(const std::string& payload) {
  const auto frame = BuildPipeFrame(payload.data(), static_cast<uint32_t>(payload.size()));
  return std::string(reinterpret_cast<const char*>(frame->Buffer.get()), frame->Count);
}

// Keeps the messages it is given and redeems their payloads later, in Payloads(). Until then the
// payloads stay in the shared store under their tickets.
class RecordingReceiver : public TRkMessageReceiverClass {
 public:
  ~RecordingReceiver() override {
    BeginDestroy();
    // Releases payloads whose messages were never redeemed; otherwise they would still count as
    // pending in later tests.
    DropPipePayloads(this);
  }
  void HandleMessage(TRkMessage& message) override { messages.push_back(message); }
  // The payloads of the delivered messages, in order.
  std::vector<std::string> Payloads() {
    std::vector<std::string> result;
    for (const TRkMessage& m : messages) {
      EXPECT_EQ(m.Msg, kPipeMessageMsg);
      RawByteString payload;
      // LParam carries the ticket and Result the payload size. Taking removes the payload from the
      // store.
      EXPECT_TRUE(TakePipePayload(this, m.LParam, payload));
      EXPECT_EQ(m.Result, static_cast<int64_t>(payload.size()));
      result.push_back(payload);
    }
    // The tickets are used up now, so a second call must not meet the same messages again.
    messages.clear();
    return result;
  }
  std::vector<TRkMessage> messages;
};

// Feeds bytes to ExtractMessages as a connection would, in pieces of any size. Bytes of an
// unfinished frame stay in received_ between calls to Feed.
class PipeFrames : public testing::Test {
 protected:
  // Appends Bytes to the receive stream and runs the extraction.
  bool Feed(const std::string& bytes, const RawByteString& refusal = RawByteString()) {
    // New bytes must go behind those still waiting, wherever the stream's position was left.
    received_.Seek(0, TSeekOrigin::soEnd);
    received_.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    // False means that the connection has to be closed. The 42 is the pipe number that shows up in
    // the line about a dropped message.
    const bool open = ExtractMessages(received_, &receiver_, 42, refusal);
    // Has the messages handed to HandleMessage before Feed returns, so a test can look at them
    // straight away.
    PerformRkMessageDelivery();
    return open;
  }
  // Declared before the receiver, so it is destroyed after it.
  test::CountingApplication app_;
  RecordingReceiver receiver_;
  TMemoryStream received_;
};

TEST(PipeFrame, Layout) {
  const std::string frame = Frame("STOP");
  // 8 + 4 + 4 + 8 = 24 bytes. The count is spelled out because the literal contains zero bytes, at
  // which a plain conversion would stop.
  EXPECT_EQ(frame, std::string("***RKMSG\x04\0\0\0STOP**MSGEND", 24));
  const std::string empty = Frame("");
  EXPECT_EQ(empty, std::string("***RKMSG\0\0\0\0**MSGEND", 20));
  const std::string big(70000, 'x');
  const std::string f = Frame(big);
  EXPECT_EQ(f.size(), big.size() + 20);
  // The length is stored low byte first: 70000 is 0x00011170, so the bytes are 70 11 01 00.
  EXPECT_EQ(f.substr(8, 4), std::string("\x70\x11\x01\x00", 4));
}

TEST_F(PipeFrames, CompleteFramesAreDeliveredOnceInOrder) {
  EXPECT_TRUE(Feed(Frame("STOP") + Frame("") + Frame("APPL")));
  EXPECT_EQ(receiver_.Payloads(), (std::vector<std::string>{"STOP", "", "APPL"}));
  EXPECT_EQ(received_.GetSize(), 0);
  ASSERT_TRUE(receiver_.messages.empty());
  // A lone frame with an empty payload is complete at 20 bytes.
  EXPECT_TRUE(Feed(Frame("")));
  EXPECT_EQ(receiver_.Payloads(), std::vector<std::string>{""});
}

TEST_F(PipeFrames, SplitFrameWaitsForItsLastByte) {
  const std::string first = Frame("first");
  const std::string stream = first + Frame(std::string(5000, 'z')) + Frame("x");
  // Feeds one byte at a time and holds back the very last one. The first frame has 25 bytes: at i
  // = 23 one is missing and nothing may be delivered, at i = 24 it is complete.
  for (size_t i = 0; i + 1 < stream.size(); ++i) {
    EXPECT_TRUE(Feed(stream.substr(i, 1)));
    if (i + 2 == first.size()) {
      EXPECT_TRUE(receiver_.messages.empty());
    }
    if (i + 1 == first.size()) {
      EXPECT_EQ(receiver_.Payloads(), std::vector<std::string>{"first"});
    }
  }
  EXPECT_EQ(receiver_.Payloads(), std::vector<std::string>{std::string(5000, 'z')});
  // The last frame lacks its final byte, so 20 of its 21 bytes are waiting.
  EXPECT_EQ(received_.GetSize(), static_cast<int64_t>(Frame("x").size() - 1));
  EXPECT_EQ(received_.GetPosition(), received_.GetSize());
  EXPECT_TRUE(Feed(stream.substr(stream.size() - 1)));
  EXPECT_EQ(receiver_.Payloads(), std::vector<std::string>{"x"});
}

TEST_F(PipeFrames, BadBytesDiscardEverythingBuffered) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string bad_end = Frame("STOP");
  bad_end[bad_end.size() - 1] = '!';
  // The frame after the wrong end marker is good in itself but is lost with the rest. The third
  // case is still 24 bytes long, yet each marker sits one byte too late.
  const std::vector<Case> cases = {
      {"garbage before a frame", "hello" + Frame("STOP")},
      {"wrong end marker", bad_end + Frame("APPL")},
      {"start marker off by one byte", "*" + Frame("STOP").substr(0, 23)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Bad bytes empty the buffer but do not close the connection.
    EXPECT_TRUE(Feed(c.bytes));
    EXPECT_TRUE(receiver_.messages.empty());
    EXPECT_EQ(received_.GetSize(), 0);
  }
  // The stream recovers with the next frame.
  EXPECT_TRUE(Feed(Frame("APPL")));
  EXPECT_EQ(receiver_.Payloads(), std::vector<std::string>{"APPL"});
}

TEST_F(PipeFrames, AnnouncedLengthDecidesBetweenWaitingAndClosing) {
  // Longer than what follows: the bytes wait for the rest.
  std::string head("***RKMSG", 8);
  head += std::string("\x00\x01\x00\x00", 4);  // 256 bytes announced
  EXPECT_TRUE(Feed(head + std::string(100, 'a')));
  EXPECT_TRUE(receiver_.messages.empty());
  // 12 bytes of header and 100 of payload, out of the 276 that the whole frame would take.
  EXPECT_EQ(received_.GetSize(), 112);
  received_.Clear();
  // Exactly the limit is acceptable; one byte more closes the connection.
  std::string at_limit("***RKMSG\x00\x00\x40\x06", 12);
  // The limit is 0x06400000, or 104857600 bytes. The 8 filler bytes bring the buffer to 20 bytes,
  // the size of the smallest frame.
  EXPECT_TRUE(Feed(at_limit + std::string(8, 'b')));
  received_.Clear();
  std::string over("***RKMSG\x01\x00\x40\x06", 12);
  EXPECT_FALSE(Feed(over + std::string(8, 'b')));
  EXPECT_EQ(received_.GetSize(), 0);
  // The largest 32-bit length: adding the 20 bytes of frame in 32 bits would wrap round to 19 and
  // look small.
  std::string huge("***RKMSG\xff\xff\xff\xff", 12);
  EXPECT_FALSE(Feed(huge + std::string(8, 'b')));
  EXPECT_TRUE(receiver_.messages.empty());
}

TEST_F(PipeFrames, RefusedPeerFramesAreDroppedWithOneLineEach) {
  testing::internal::CaptureStdout();
  // A non-empty refusal text makes the frames be consumed without delivery, and the connection
  // stays open.
  EXPECT_TRUE(Feed(Frame("STOP") + Frame("STOP") + Frame("APPL"), "user 65534 may not"));
  const std::string out = testing::internal::GetCapturedStdout();
  size_t lines = 0;
  for (size_t at = out.find("Dropped pipe message"); at != std::string::npos;
       at = out.find("Dropped pipe message", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 3u) << out;
  EXPECT_NE(out.find("(4 bytes) from pipe #42: user 65534 may not"), std::string::npos) << out;
  EXPECT_TRUE(receiver_.messages.empty());
  EXPECT_EQ(received_.GetSize(), 0);
  EXPECT_EQ(PendingPipePayloadCount(), 0);
}

TEST(PipePayloads, TicketsAreTakenOnceAndOnlyByTheirReceiver) {
  RecordingReceiver a, b;
  const intptr_t t1 = StorePipePayload(&a, "one");
  const intptr_t t2 = StorePipePayload(&a, "two");
  const intptr_t t3 = StorePipePayload(&b, "three");
  EXPECT_NE(t1, t2);
  RawByteString payload;
  // An attempt by the wrong receiver fails and leaves the payload for its owner, as the next line
  // shows.
  EXPECT_FALSE(TakePipePayload(&b, t1, payload));
  EXPECT_TRUE(TakePipePayload(&a, t1, payload));
  EXPECT_EQ(payload, "one");
  EXPECT_FALSE(TakePipePayload(&a, t1, payload));
  // Drops what is left for this receiver, "two"; the payload of the other one remains.
  DropPipePayloads(&a);
  EXPECT_FALSE(TakePipePayload(&a, t2, payload));
  EXPECT_TRUE(TakePipePayload(&b, t3, payload));
  EXPECT_EQ(PendingPipePayloadCount(), 0);
}

TEST(WriteQueue, FramesLeaveInOrderAndTheEventFollows) {
  // Other objects may be registered already, so the queue's own entry is measured against this
  // count.
  const int registered = ValidObjectCount();
  {
    TWriteQueue queue;
    EXPECT_EQ(ValidObjectCount(), registered + 1);
    EXPECT_FALSE(queue.HasData());
    EXPECT_FALSE(queue.EventIsSet());
    EXPECT_EQ(queue.Dequeue(), nullptr);
    queue.Enqueue(BuildPipeFrame("a", 1));
    queue.Enqueue(BuildPipeFrame("bb", 2));
    EXPECT_TRUE(queue.EventIsSet());
    EXPECT_EQ(queue.Count(), 2);
    auto first = queue.Dequeue();
    ASSERT_NE(first, nullptr);
    // One payload byte and the 20 bytes of frame.
    EXPECT_EQ(first->Count, 21u);
    // Reset even though a frame remains: the writer looks at the queue first.
    EXPECT_FALSE(queue.EventIsSet());
    EXPECT_TRUE(queue.HasData());
    auto second = queue.Dequeue();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->Count, 22u);
    EXPECT_FALSE(queue.HasData());
    EXPECT_EQ(queue.Dequeue(), nullptr);
    EXPECT_FALSE(queue.EventIsSet());
    queue.Enqueue(BuildPipeFrame("c", 1));
    queue.Clear();
    EXPECT_FALSE(queue.HasData());
    queue.Enqueue(BuildPipeFrame("d", 1));  // freed with the queue
  }
  EXPECT_EQ(ValidObjectCount(), registered);
}

TEST(WriteQueue, ALaggingQueueKeepsItsOtherFramesAndOnlyTheNewestStatus) {
  TWriteQueue queue;
  queue.Enqueue(BuildPipeFrame("message", 7));  // not replaceable
  // Starting at 1 leaves room for the message above, so the queue holds exactly
  // kLaggingQueueFrames frames and does not count as lagging yet.
  for (int i = 1; i < kLaggingQueueFrames; ++i) queue.Enqueue(BuildPipeFrame("s", 1), true);
  EXPECT_EQ(queue.Count(), kLaggingQueueFrames);
  EXPECT_EQ(queue.LaggingMs(), 0u);
  // The next status finds the queue full: the stale ones go.
  queue.Enqueue(BuildPipeFrame("newest", 6), true);
  EXPECT_EQ(queue.Count(), 2);
  // The message takes 20 + 7 bytes and the newest status 20 + 6. The message survives because it
  // was queued without the replaceable flag.
  EXPECT_EQ(queue.Bytes(), 27 + 26);
  // Zero stands for "not lagging", so the value has to be above zero even within the first
  // millisecond.
  EXPECT_GT(queue.LaggingMs(), 0u);
  EXPECT_EQ(queue.Dequeue()->Count, 27u);
  EXPECT_EQ(queue.Dequeue()->Count, 26u);
  // Emptied: it keeps up again.
  EXPECT_EQ(queue.LaggingMs(), 0u);
  EXPECT_EQ(queue.Bytes(), 0);
}

TEST(FrameSkipper, CountsFramesWhateverPiecesTheyArriveIn) {
  const std::string stream =
      "junk" + std::string(8, '-') + Frame("one") + Frame("") + Frame(std::string(5000, 'z'));
  // The bytes before the first frame are 12, as many as a start marker and length together, so
  // pieces of 12 end just where the frame begins. Pieces of 4096 split the long payload.
  for (size_t piece : {size_t{1}, size_t{3}, size_t{12}, size_t{4096}, stream.size()}) {
    TFrameSkipper skipper;
    std::vector<uint32_t> sizes;
    for (size_t at = 0; at < stream.size(); at += piece) {
      const size_t n = std::min(piece, stream.size() - at);
      // Unlike ExtractMessages, the skipper passes over leading garbage and still finds the frames
      // behind it. It reports payload sizes, not contents.
      ASSERT_TRUE(skipper.Consume(reinterpret_cast<const uint8_t*>(stream.data()) + at, n,
                                  [&](uint32_t size) { sizes.push_back(size); }));
    }
    EXPECT_EQ(sizes, (std::vector<uint32_t>{3, 0, 5000})) << piece;
  }
  // An announced length over the limit: the connection must close.
  std::string head = "***RKMSG";
  const uint32_t n = kMaxPipeMessageSize + 1;
  head.append(reinterpret_cast<const char*>(&n), 4);
  TFrameSkipper skipper;
  // The header alone is enough for the refusal. No frame is completed, so the callback can be
  // empty.
  EXPECT_FALSE(skipper.Consume(reinterpret_cast<const uint8_t*>(head.data()), head.size(), {}));
}

TEST(SocketTable, TrackingRules) {
  struct Case {
    int64_t handle;
    bool tracked;
  };
  // A handle as large as 1000001 counts as tracked although nobody tracked it, while zero and
  // negative handles do not.
  for (const Case c : {Case{0, false}, Case{-5, false}, Case{1000001, true}, Case{777, false}}) {
    EXPECT_EQ(IsSocketTracked(c.handle), c.tracked) << c.handle;
  }
  TrackSocket(777);
  TrackSocket(999999);
  EXPECT_TRUE(IsSocketTracked(777));
  EXPECT_TRUE(IsSocketTracked(999999));
  EXPECT_FALSE(IsSocketTracked(778));
  UntrackSocket(777);
  UntrackSocket(999999);
  UntrackSocket(777);  // already gone: nothing happens
  EXPECT_FALSE(IsSocketTracked(777));
  TrackSocket(0);
  EXPECT_FALSE(IsSocketTracked(0));
}

TEST(ValidObjects, RegistryCountsFailedChecks) {
  int a = 0, b = 0;
  // The counter runs on through the whole program, so the test looks at the difference.
  const int64_t misses = ValidObjectMisses();
  RegisterValidObject(&a, "A");
  EXPECT_TRUE(IsValidObject(&a, "test"));
  EXPECT_FALSE(IsValidObject(&b, "test"));
  EXPECT_FALSE(IsValidObject(nullptr, "test"));
  // The two misses are &b and the null pointer; the successful check adds none.
  EXPECT_EQ(ValidObjectMisses(), misses + 2);
  EXPECT_NE(ValidObjectsText().find("A="), std::string::npos);
  UnregisterValidObject(&a);
  EXPECT_FALSE(IsValidObject(&a, "test"));
}

// Gives each test a connected pair of sockets: fds_[0] is the tracked end under test, fds_[1]
// plays the peer through plain system calls.
class SocketTests : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    TrackSocket(fds_[0]);
  }
  void TearDown() override {
    // Untracked before it is closed, since the system may hand the same number to the next
    // descriptor.
    UntrackSocket(fds_[0]);
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  int fds_[2] = {-1, -1};
  uint8_t buffer_[4096];
  TMemoryStream received_;
};

TEST_F(SocketTests, ReadsAppendAndEndOfStreamMustClose) {
  EXPECT_TRUE(HasPeer(fds_[0]));
  EXPECT_FALSE(PeerClosed(fds_[0]));
  // Starts as true to show that a read that merely times out sets it to false. The return value is
  // false both then and at the end of the stream, so must_close tells the two apart.
  bool must_close = true;
  // Nothing to read yet.
  EXPECT_FALSE(ReadFromSocket(fds_[0], buffer_, received_, sizeof(buffer_), must_close, "t", 20));
  EXPECT_FALSE(must_close);
  ASSERT_EQ(write(fds_[1], "abc", 3), 3);
  ASSERT_EQ(write(fds_[1], "de", 2), 2);
  // At most 4 bytes are read per call, so the five bytes need two calls.
  EXPECT_TRUE(ReadFromSocket(fds_[0], buffer_, received_, 4, must_close, "t", 20));
  EXPECT_TRUE(ReadFromSocket(fds_[0], buffer_, received_, 4, must_close, "t", 20));
  EXPECT_EQ(received_.DataString(), "abcde");
  close(fds_[1]);
  // Keeps TearDown from closing the number a second time.
  fds_[1] = -1;
  EXPECT_TRUE(PeerClosed(fds_[0]));
  EXPECT_FALSE(ReadFromSocket(fds_[0], buffer_, received_, 4, must_close, "t", 20));
  EXPECT_TRUE(must_close);
}

TEST_F(SocketTests, UntrackedSocketMustClose) {
  UntrackSocket(fds_[0]);
  bool must_close = false;
  EXPECT_FALSE(SocketCanRead(fds_[0], 0, must_close, "t"));
  EXPECT_TRUE(must_close);
  EXPECT_FALSE(SocketCanWrite(fds_[0], 0, "t"));
  TrackSocket(fds_[0]);
  EXPECT_TRUE(SocketCanWrite(fds_[0], 0, "t"));
}

TEST_F(SocketTests, HighDescriptorNumbersWork) {
  // Above the 1,024 descriptors that select can watch.
  const int high = 1500;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // The soft limit is raised when the hard limit allows it. It must be high + 1, because the
  // largest usable descriptor is one below the limit.
  if (limit.rlim_cur <= static_cast<rlim_t>(high) && limit.rlim_max > static_cast<rlim_t>(high)) {
    limit.rlim_cur = high + 1;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // Both numbers now refer to the same socket, so what the peer writes can be read through the
  // high one.
  if (dup2(fds_[0], high) != high) GTEST_SKIP() << "descriptor limit below 1,501";
  TrackSocket(high);
  ASSERT_EQ(write(fds_[1], "xyz", 3), 3);
  bool must_close = false;
  EXPECT_TRUE(ReadFromSocket(high, buffer_, received_, sizeof(buffer_), must_close, "t", 100));
  EXPECT_EQ(received_.DataString(), "xyz");
  // TearDown knows just the pair, so the copy is untracked and closed here.
  UntrackSocket(high);
  close(high);
}

TEST(PipeModule, EndReportsLeftoversAndTheReportReadsTheCounters) {
  // The module end of a run that leaked: more than two objects are left.
  int a = 0, b = 0, c = 0;
  // Ends the running module first and starts it afresh, so that leftovers of earlier tests do not
  // enter the counts below.
  FinalizeUnixPipes();
  InitializeUnixPipes();
  RegisterValidObject(&a, "Leftover");
  RegisterValidObject(&b, "Leftover");
  testing::internal::CaptureStdout();
  FinalizeUnixPipes();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("ValidObjects still contains"), std::string::npos) << out;  // two are fine
  InitializeUnixPipes();
  // Ending the module empties the registry, so the first two objects have to be registered again
  // to reach three.
  RegisterValidObject(&a, "Leftover");
  RegisterValidObject(&b, "Leftover");
  RegisterValidObject(&c, "Leftover");
  testing::internal::CaptureStdout();
  FinalizeUnixPipes();
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ValidObjects still contains 3 pointers: Leftover="), std::string::npos)
      << out;
  InitializeUnixPipes();
  EXPECT_EQ(ValidObjectCount(), 0);
  // The application-error report reads the counters through the hook the
  // program fills.
  const PipeCountersFunc counters = FoundationHooks.PipeCounters.load();
  ASSERT_NE(counters, nullptr);
  ChangeOpenPipeSockets(2);
  ChangeRunningPipeThreads(3);
  EXPECT_EQ(counters().ServerPipes, OpenPipeSockets());
  EXPECT_EQ(counters().ServerPipeThreads, RunningPipeThreads());
  // An absolute value, so this expects that no pipe threads are running when the test starts.
  EXPECT_EQ(counters().ServerPipeThreads, 3);
  // The counters belong to the whole program; the changes are taken back for the tests that
  // follow.
  ChangeOpenPipeSockets(-2);
  ChangeRunningPipeThreads(-3);
}

}  // namespace
}  // namespace vantorell
