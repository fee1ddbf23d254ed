#include "tasks/shard/messages.h"

namespace corvanesync::shard {

std::shared_ptr<PingMessage> NewDataPingMessage() {
  auto m = std::make_shared<PingMessage>();
  m->msgType = DataTypePing;
  return m;
}

std::shared_ptr<PingMessage> NewControlPingMessage(bool outOfSyncRestart) {
  auto m = std::make_shared<PingMessage>();
  m->msgType = commandPing;
  m->isControl = true;
  m->OutOfSyncRestart = outOfSyncRestart;
  return m;
}

Status DocumentsResponseMessage::EncodeJSON(json::Writer& w) const {
  // The documents run to megabytes. Room for them alone would be outgrown
  // by the key-revision entries after them, and the grown buffer would copy
  // them all again and touch as much fresh memory.
  std::size_t size = 64;
  for (const json::RawMessage& d : Documents) size += (d.empty() ? 4 : d.size()) + 1;
  for (const KeyRevPair& pair : KeyRevPairs) {
    size += 3;
    for (const std::string& s : pair) size += s.size() + 3;
  }
  w.Reserve(size);
  return Payload::EncodeJSON(w);
}

}  // namespace corvanesync::shard
