// A 5010 message (WriteAheadLogEvent, messages.h) as the receive-shard
// machine reads it: each event is grouped (receive_wal_groups.h) as soon
// as it is read, so a catch-up backlog of tens of thousands of events is
// never held as a list of events beside its groups. The keys and their
// meaning are WriteAheadLogEvent's; only reading is supported, the sender
// writes WriteAheadLogEvent.
#pragma once

#include <string_view>

#include "base/logging/logger.h"
#include "json/codec.h"
#include "queue/data_builder.h"
#include "tasks/shard/messages.h"
#include "tasks/shard/receive_wal_groups.h"

// "events": a list of events, each read and added to the grouping in turn;
// null is none, as for a list, and a second "events" replaces the first.
template <>
struct corvanesync::json::Codec<corvanesync::shard::walGrouping> {
  static constexpr std::string_view kTypeName = "array";
  // Fails: a grouping no longer holds its events.
  static Status Encode(Writer& w, const shard::walGrouping& g);
  static Status Decode(Decoder& d, shard::walGrouping& g);
  static bool IsEmpty(const shard::walGrouping& g) { return g.events() == 0; }
};

namespace corvanesync::shard {

struct walBatch : queue::Payload<walBatch> {
  explicit walBatch(logging::Logger log) : Events(std::move(log)) {}
  int GetType() const override { return DataTypeLoggerEvent; }

  walGrouping Events;
  bool DatabaseReadOnly = false;
};
CS_RECORD(walBatch, CS_FIELD(Events, "events", omitempty), CS_FIELD(DatabaseReadOnly, "database-readonly", omitempty))

}  // namespace corvanesync::shard
