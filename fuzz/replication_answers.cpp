// A DB server's replication API answers, as the shard tasks read them:
// inventories, checksums, key exchanges (their metadata, chunks, keys and
// the documents checked against the keys), and the write-ahead-log tail
// with its headers. The first byte chooses the call; the answers follow.
#include <memory>
#include <string>
#include <vector>

#include "answers.h"
#include "base/runtime/clock.h"
#include "cluster/access/key_exchange.h"
#include "cluster/access/replication_client.h"

namespace {

using namespace corvanesync;

void FollowKeyExchange(const std::shared_ptr<access::Replication>& replication, const Context& ctx) {
  auto meta = replication->OpenKeyExchange(ctx, "db", "coll", "batch-1");
  if (!meta) return;
  const access::KeyExchange exchange(replication, "db", nullptr, meta->ID, meta->Count);
  auto chunks = exchange.KeyChunks(ctx, 100);
  if (!chunks || chunks->empty()) return;
  access::ChunkOverlapCursor cursor;
  for (const auto& chunk : *chunks) (void)cursor.Overlapping(*chunks, chunk);
  auto keys = exchange.Keys(ctx, 100, chunks->front().Low, 0);
  if (!keys) return;
  std::vector<int> indices(keys->size());
  for (size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<int>(i);
  int offset = 0;
  // The answers run out; each round takes at least one.
  for (int round = 0; round < 8; ++round) {
    auto [piece, status] = exchange.DocumentsByOffset(ctx, *keys, 100, chunks->front().Low, 0, indices, offset);
    CS_FUZZ_CHECK(piece.documents.size() == piece.keyRevPairs.size());
    if (piece.finished || !status) return;
    offset += static_cast<int>(piece.documents.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t call = in.TakeByte();
  ManualClock clock;
  const auto replication = access::NewReplication(fuzz::AnsweredConnection(in), clock);
  const Context ctx = Background();
  switch (call % 5) {
    case 0:
      (void)replication->DatabaseInventoryEx(ctx, "db");
      break;
    case 1:
      (void)replication->GetChecksum(ctx, "db", "s1001");
      break;
    case 2:
      FollowKeyExchange(replication, ctx);
      break;
    case 3:
      (void)replication->Documents(ctx, "db", "keys-1", 100, "a", 0, {0, 1, 2}, 0);
      break;
    default:
      (void)replication->WALTail(ctx, 7, "db", "100", "", 0);
      break;
  }
  return 0;
}
