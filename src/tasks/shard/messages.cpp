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

}  // namespace corvanesync::shard
