/*
 * Reads a JSON array of events straight into a grouping, one event at a time, and refuses to write
 * one.
 */
#include "tasks/shard/receive_wal_batch.h"

namespace corvanesync::json {

Status Codec<shard::walGrouping>::Encode(Writer&, const shard::walGrouping&) {
  return Fail(errors::New("grouped write-ahead-log events cannot be written"));
}

Status Codec<shard::walGrouping>::Decode(Decoder& d, shard::walGrouping& g) {
  const std::size_t at = d.InputOffset();
  const ValueKind kind = CS_TRY(d.PeekKind());
  g.reset();
  if (kind == ValueKind::kNull) return d.ReadNull();
  if (kind != ValueKind::kArray) {
    // Skipping the whole value leaves the decoder after it, while the error still points to the
    // offset where it began.
    CS_CHECK(d.Skip());
    return Fail(d.TypeError(std::string(detail::KindName(kind)), kTypeName, at));
  }
  CS_CHECK(d.BeginArray());
  for (bool first = true;; first = false) {
    if (!CS_TRY(d.NextElement(first))) return Ok();
    // Declared inside the loop so that no field carries over from the previous event.
    access::LoggerEvent event;
    CS_CHECK(DecodeValue(d, event));
    g.add(event);
  }
}

}  // namespace corvanesync::json
