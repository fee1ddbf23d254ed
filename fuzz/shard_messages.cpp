// The shard tasks' messages as a peer task sends them: the first byte
// chooses the payload, the rest is its JSON. What reads must write, and
// what it writes must read back to what writes the same.
#include <string>

#include "json_rewrite.h"
#include "tasks/shard/messages.h"

namespace {

using namespace corvanesync;

template <class M>
void CheckShardMessage(std::string_view text) {
  M message;
  if (!json::Unmarshal(text, message)) return;
  fuzz::CheckJSONRewrite(message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t kind = in.TakeByte();
  const std::string_view text = in.Rest();
  switch (kind % 9) {
    case 0:
      CheckShardMessage<shard::IncrementalSyncRequestMessage>(text);
      break;
    case 1:
      CheckShardMessage<shard::ChunkKeysRequestMessage>(text);
      break;
    case 2:
      CheckShardMessage<shard::AllDocumentsRequestMessage>(text);
      break;
    case 3:
      CheckShardMessage<shard::UpdateDocsRequestMessage>(text);
      break;
    case 4:
      CheckShardMessage<shard::PingMessage>(text);
      break;
    case 5:
      CheckShardMessage<shard::IncrementalSyncResponseMessage>(text);
      break;
    case 6:
      CheckShardMessage<shard::ChunkKeysResponseMessage>(text);
      break;
    case 7:
      CheckShardMessage<shard::DocumentsResponseMessage>(text);
      break;
    default:
      CheckShardMessage<shard::WriteAheadLogEvent>(text);
      break;
  }
  return 0;
}
