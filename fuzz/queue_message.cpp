// The message envelope between synchronization tasks. With the first byte
// even, the rest is a series of received envelopes (each after a two-byte
// length) fed to one reassembly, and read as control and data messages.
// With it odd, the rest is a failure text sent as a data message split into
// pieces of the size the next byte chooses: the pieces read back, in order,
// must give the text as one whole message gives it.
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "json/codec.h"
#include "queue/message.h"

namespace {

using namespace corvanesync;

void ReceiveEnvelopes(fuzz::FuzzInput& in) {
  queue::DataMessage reassembly;
  while (!in.Rest().empty()) {
    const size_t length = size_t{in.TakeByte()} << 8 | in.TakeByte();
    auto header = queue::CreateHeaderMessage(json::RawMessage(std::string(in.TakeBytes(length))));
    if (!header) continue;
    auto control = std::make_shared<queue::StringMessage>();
    (void)header->DecodeControlMessage(*control);
    auto data = std::make_shared<queue::StringMessage>();
    (void)header->DecodeDataMessage(*data);
    auto collected = std::make_shared<queue::StringMessage>();
    (void)reassembly.ChunkCollector(collected, *header);
  }
}

void SendInPieces(fuzz::FuzzInput& in) {
  const uint64_t pieceSize = in.TakeByte() + 1;
  const std::string text(in.Rest());
  auto message =
      queue::NewDataMessage("task-1", "task-2", "action", 3, std::make_shared<queue::StringMessage>(1001, text));
  CS_FUZZ_CHECK(message != nullptr);
  queue::StringMessage whole;
  auto wholeText = json::Marshal(queue::StringMessage(1001, text));
  CS_FUZZ_CHECK(wholeText && json::Unmarshal(*wholeText, whole));

  queue::DataMessage reassembly;
  auto received = std::make_shared<queue::StringMessage>();
  bool complete = false;
  bool more = true;
  for (int64_t counter = 0; more; ++counter) {
    message->SetCounter(counter);
    auto piece = message->ChunkCreator(pieceSize);
    if (!piece) return;  // too small a size for the header: refused, as it must be
    CS_FUZZ_CHECK(!complete);
    auto header = queue::CreateHeaderMessage(json::RawMessage(std::move(*piece)));
    CS_FUZZ_CHECK(header.has_value());
    auto collected = reassembly.ChunkCollector(received, *header);
    CS_FUZZ_CHECK(collected.has_value());
    complete = collected->complete;
    more = message->ChunkSent();
  }
  CS_FUZZ_CHECK(complete);
  CS_FUZZ_CHECK(received->Value == whole.Value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  if (in.TakeByte() % 2 == 0) {
    ReceiveEnvelopes(in);
  } else {
    SendInPieces(in);
  }
  return 0;
}
