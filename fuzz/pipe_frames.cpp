// Pipe frames: a byte stream cut at places the input chooses, handed piece
// by piece to the reassembly that a pipe connection's reader runs, and the
// payloads delivered in the main thread as the pipe server receives them.
//
// Input: a mode byte, a count byte and that many cut lengths (one byte
// each), then the stream.
// - Mode bit 0 clear: the stream is the rest of the input as it is.
// - Mode bit 0 set: the rest is a list of payloads separated by "|", each
//   framed as a client frames it; whatever the cuts, exactly those payloads
//   arrive, in order.
// - Mode bit 1 set: the peer may not send (its frames are dropped).
#include <vector>

#include "foundation/application.h"
#include "foundation/messages.h"
#include "foundation/stream.h"
#include "foundation/types.h"
#include "support/fuzz_support.h"
#include "system/unix_pipes.h"

using namespace vantorell;
using vantorell::fuzz::TFuzzInput;

namespace {

// Collects the payloads delivered to it, as the pipe server takes them.
class TCollector final : public TRkMessageReceiverClass {
 public:
  ~TCollector() override {
    BeginDestroy();
    DropPipePayloads(this);
  }
  void HandleMessage(TRkMessage& message) override {
    if (message.Msg != kPipeMessageMsg) return;
    RawByteString payload;
    fuzz::Check(TakePipePayload(this, message.LParam, payload), "a delivered payload is missing");
    fuzz::Check(static_cast<int64_t>(payload.size()) == message.Result,
                "a payload has another length than announced");
    payloads.push_back(std::move(payload));
  }
  std::vector<RawByteString> payloads;
};

// The main loop's application object: messages are delivered only while
// one exists.
class TFuzzApplication final : public TRkCustomApplication {
 protected:
  bool ReadConsoleKey(char&) override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartModules();
  // Kept to the end of the process: the delivery looks at it until then.
  Application.store(new TFuzzApplication);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  std::vector<size_t> cuts(in.Byte() % 32);
  for (size_t& cut : cuts) cut = 1 + in.Byte();
  const bool framed = (mode & 1) != 0;
  const RawByteString refusal = (mode & 2) != 0 ? "not allowed to send" : "";

  RawByteString stream;
  std::vector<RawByteString> sent;
  if (framed) {
    const std::string rest = in.Rest();
    size_t start = 0;
    for (;;) {
      const size_t bar = rest.find('|', start);
      sent.push_back(rest.substr(start, bar == std::string::npos ? bar : bar - start));
      const auto frame =
          BuildPipeFrame(sent.back().data(), static_cast<uint32_t>(sent.back().size()));
      stream.append(reinterpret_cast<const char*>(frame->Buffer.get()), frame->Count);
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
  } else {
    stream = in.Rest();
  }

  TCollector collector;
  TMemoryStream received;
  bool open = true;
  size_t pos = 0;
  for (size_t i = 0; open && pos < stream.size(); ++i) {
    const size_t piece =
        i < cuts.size() ? std::min(cuts[i], stream.size() - pos) : stream.size() - pos;
    received.Seek(0, TSeekOrigin::soEnd);
    received.WriteBuffer(stream.data() + pos, static_cast<int64_t>(piece));
    pos += piece;
    open = ExtractMessages(received, &collector, 1, refusal);
    fuzz::Check(received.GetPosition() == received.GetSize(), "the buffer is not left at its end");
  }
  while (PerformRkMessageDelivery()) {
  }
  if (framed) {
    fuzz::Check(open, "well-framed messages closed the connection");
    fuzz::Check(received.GetSize() == 0, "well-framed messages left bytes behind");
    if (refusal.empty()) {
      fuzz::Check(collector.payloads == sent, "the payloads that arrived are not those sent");
    }
  }
  if (!refusal.empty()) fuzz::Check(collector.payloads.empty(), "a refused peer's message arrived");
  return 0;
}
