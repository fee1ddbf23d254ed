// The outgoing-synchronization handshake: the target's master asks the
// source's master to serve it, naming its channels and its queue, and gets
// the source's queue back. Plain values; copies are independent.
#pragma once

#include <string>

#include "json/record.h"
#include "syncapi/endpoint.h"
#include "syncapi/mq_config.h"

namespace corvanesync::syncapi {

struct OutgoingChannels {
  // Name of the inventory channel.
  std::string Inventory;
};
CS_RECORD(OutgoingChannels, CS_FIELD(Inventory, "inventory"))

// The channels of one shard.
struct Channels {
  std::string Control;
  std::string Data;

  // Both names are equal.
  bool IsEqual(const Channels& other) const { return Control == other.Control && Data == other.Data; }
};
CS_RECORD(Channels, CS_FIELD(Control, "control"), CS_FIELD(Data, "data"))

struct OutgoingSynchronizationRequest {
  std::string ID;  // of the target
  // Endpoints of the target's masters.
  Endpoint Target;
  OutgoingChannels Channels;
  // The target's queue.
  syncapi::MessageQueueConfig MessageQueueConfig;

  // A copy with its own target and queue endpoint lists.
  OutgoingSynchronizationRequest Clone() const { return *this; }
};
CS_RECORD(OutgoingSynchronizationRequest, CS_FIELD(ID, "id"), CS_FIELD(Target, "target"),
          CS_FIELD(Channels, "channels"), CS_FIELD(MessageQueueConfig, "mq-config"))

struct OutgoingSynchronizationResponse {
  // The source's queue.
  syncapi::MessageQueueConfig MessageQueueConfig;
};
CS_RECORD(OutgoingSynchronizationResponse, CS_FIELD(MessageQueueConfig, "mq-config"))

struct OutgoingSynchronizeShardRequest {
  syncapi::Channels Channels;
};
CS_RECORD(OutgoingSynchronizeShardRequest, CS_FIELD(Channels, "channels"))

}  // namespace corvanesync::syncapi
