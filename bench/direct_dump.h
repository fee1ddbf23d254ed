// A copy of one shard without any sync task, master or queue: what a dump
// and an import would do. It takes a replication batch on the source's
// shard leader, opens a key exchange on it, reads every chunk's keys and
// documents from that DB server and restores them into the target's
// collection of the same name through its coordinators, one restore
// request per chunk. The benchmarks hold the synchronization against it.
//
// Sequential: each chunk is read, then restored, on the caller's thread.
// Overlapped: one thread reads the next chunk while another restores the
// last (at most one read chunk waits), as a copy tool that keeps both
// clusters busy would; the sync tasks overlap them too (the sender reads
// while the receiver restores).
#pragma once

#include <string>
#include <vector>

#include "base/runtime/channel.h"
#include "base/runtime/error_group.h"
#include "base/utils/defer.h"
#include "cluster/access/key_exchange.h"
#include "cluster/service/cluster.h"
#include "tasks/shard/restorer.h"

namespace bench {

struct DumpedShard {
  corvanesync::cluster::Cluster& source;
  corvanesync::cluster::Cluster& target;
  std::string database;
  std::string collection;
  int shardIndex = 0;
  // Keys per chunk, as a receiver asks for them.
  int chunkSize = 10000;
};

inline corvanesync::Status DirectDump(const DumpedShard& s, const corvanesync::Context& ctx, bool overlapped) {
  using namespace corvanesync;
  const auto master = s.source.GetShardMaster(ctx, s.database, s.collection, s.shardIndex);
  const auto leader = CS_TRY(master.master);
  auto client = CS_TRY(s.source.GetDBServerClient(ctx, leader.ID));
  auto db = CS_TRY(client->ClientV2()->Database(ctx, s.database));
  const auto replication = client->Replication();
  auto batch = CS_TRY(replication->CreateBatch(ctx, *db, 1, std::chrono::seconds(300)));
  auto kx = CS_TRY(access::CreateKeyExchange(ctx, batch, replication, s.database, master.shard));
  auto targetDB = CS_TRY(s.target.Client()->ClientV2()->Database(ctx, s.database));
  auto col = CS_TRY(targetDB->Collection(ctx, s.collection));
  auto restorer = CS_TRY(shard::GetRestorer(ctx, col, s.target));
  const auto chunks = CS_TRY(kx.KeyChunks(ctx, s.chunkSize));
  struct chunkDocuments {
    std::vector<std::string> keys;
    std::vector<json::RawMessage> docs;
  };
  const auto read = [&](const Context& c, int nr) -> Result<chunkDocuments> {
    const auto pairs = CS_TRY(kx.Keys(c, s.chunkSize, chunks[nr].Low, nr));
    std::vector<int> indices(pairs.size());
    for (size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<int>(i);
    chunkDocuments chunk;
    for (int offset = 0;;) {
      auto [piece, st] = kx.DocumentsByOffset(c, pairs, s.chunkSize, chunks[nr].Low, nr, indices, offset);
      CS_TRY(st);
      for (size_t i = 0; i < piece.documents.size(); ++i) {
        chunk.keys.push_back(piece.keyRevPairs[i][0]);
        chunk.docs.push_back(std::move(piece.documents[i]));
      }
      offset += static_cast<int>(piece.documents.size());
      if (piece.finished) return chunk;
    }
  };
  const int count = static_cast<int>(chunks.size());
  if (!overlapped) {
    for (int nr = 0; nr < count; ++nr) {
      const chunkDocuments chunk = CS_TRY(read(ctx, nr));
      CS_TRY(restorer->RestoreDocuments(ctx, col, chunk.keys, chunk.docs));
    }
    return batch->Close(ctx);
  }
  Channel<chunkDocuments> ready(1);
  ErrorGroup group(ctx);
  group.Go([&](const Context& c) -> Status {
    const utils::Defer close([&ready] { ready.Close(); });
    for (int nr = 0; nr < count; ++nr) CS_TRY(ready.Send(c, CS_TRY(read(c, nr))));
    return Ok();
  });
  group.Go([&](const Context& c) -> Status {
    for (;;) {
      const auto chunk = CS_TRY(ready.Receive(c));
      if (!chunk) return Ok();
      CS_TRY(restorer->RestoreDocuments(c, col, chunk->keys, chunk->docs));
    }
  });
  CS_TRY(group.Wait());
  return batch->Close(ctx);
}

}  // namespace bench
