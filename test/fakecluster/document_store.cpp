#include "fakecluster/document_store.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <numeric>
#include <set>
#include <stdexcept>
#include <utility>

#include "fakecluster/shard_past.h"
#include "fakecluster/side_by_side.h"
#include "json/writer.h"

namespace corvanesync::fakecluster {

using Json = nlohmann::json;

struct DocumentStore::Collection {
  struct Shard {
    std::string id;
    // The leader first, then the followers.
    std::vector<std::string> servers;
    // Their write-ahead logs, in the same order, but for a server the
    // cluster does not have (a plan can name one that is gone), which logs
    // nothing.
    std::vector<ChangeLog<WalEntry>*> logs;
    // What the shard's log entries share.
    std::shared_ptr<const WalShard> wal;
    // On a cache line of its own: its count changes with every insert of
    // the lane that applies the shard, while the lane that logs it reads
    // the members above.
    alignas(64) ShardDocs docs;
    // What changes replaced while views of the collection are held.
    ShardPast past;

    // The documents sorted by key.
    std::vector<StoredDocument> Sorted() const {
      std::vector<StoredDocument> out;
      out.reserve(docs.size());
      for (const auto& [key, d] : docs) out.push_back(d);
      std::ranges::sort(out, {}, &StoredDocument::key);
      return out;
    }
  };

  std::string db;
  std::string name;
  std::string id;
  bool is_system = false;

  mutable std::mutex mu;  // guards everything below
  Json props;
  std::vector<Shard> shards;
  // Every index but the primary one.
  std::vector<Json> indexes;
  // The version changes are made in: a view taken sees the changes made
  // up to it and none after, as it moves on when a view is taken.
  uint64_t version = 0;
  // The versions the views held of the collection were taken at.
  std::multiset<uint64_t> views;

  // Before `key` of shard `s` changes: what the views held need to undo it
  // (nothing while none is held). Lanes of one write call it side by side,
  // each for shards of its own.
  void Remember(Shard& s, std::string_view key, const StoredDocument* before) const {
    if (!views.empty()) s.past.Changed(version, key, before);
  }

  size_t ShardOf(std::string_view key) const {
    // FNV-1a: stable across runs, so a key's shard is too.
    uint64_t h = 14695981039346656037ULL;
    for (unsigned char ch : key) h = (h ^ ch) * 1099511628211ULL;
    return h % shards.size();
  }
  std::string DocumentId(std::string_view key) const { return name + "/" + std::string(key); }
};

namespace {

// The revision texts sort as their numbers do: fixed width over an
// alphabet in byte order.
std::string EncodeRevision(uint64_t n) {
  static constexpr std::string_view kAlphabet = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
  std::string out(11, '-');
  for (size_t i = out.size(); i-- > 0; n >>= 6) out[i] = kAlphabet[n & 63];
  return out;
}

// Merges `patch` into `target` as an update does.
void Merge(Json& target, const Json& patch, const WriteOptions& opts) {
  for (const auto& [k, v] : patch.items()) {
    if (v.is_null() && !opts.keep_null) {
      target.erase(k);
    } else if (v.is_object() && opts.merge_objects && target.contains(k) && target[k].is_object()) {
      Merge(target[k], v, opts);
    } else {
      target[k] = v;
    }
  }
}

// The members of an updated document, written again from the merge.
ApiResult<std::vector<std::string>> UpdatedMembers(std::string_view stored,
                                                   std::span<const std::string_view> patch_members,
                                                   const WriteOptions& opts) {
  std::string patch_text = "{";
  for (size_t i = 0; i < patch_members.size(); ++i) {
    if (i > 0) patch_text.push_back(',');
    patch_text.append(patch_members[i]);
  }
  patch_text.push_back('}');
  Json doc = Json::parse(stored, nullptr, false);
  Json patch = Json::parse(patch_text, nullptr, false);
  if (doc.is_discarded() || patch.is_discarded()) return ApiFail(400, kErrHttpBadParameter, "invalid document");
  for (const char* system : {"_key", "_id", "_rev"}) doc.erase(system);
  Merge(doc, patch, opts);
  std::vector<std::string> out;
  for (const auto& [k, v] : doc.items()) {
    json::Writer w;
    w.String(k);
    w.Char(':');
    if (auto st = w.Value(v); !st) return ApiFail(400, kErrHttpBadParameter, st.error().Message());
    out.push_back(w.Take());
  }
  return out;
}

// How many bytes the texts of `docs` will take, about: their members and
// the system attributes put before them.
size_t ExpectedTextSize(std::span<const InputDocument> docs) {
  size_t size = 0;
  for (const auto& d : docs) {
    size += 96;
    for (auto m : d.members) size += m.size() + 1;
  }
  return size;
}

// ExpectedTextSize of a large write from a sample of its documents: a
// pass over all of them would hold up the write before its parts start.
size_t EstimatedTextSize(std::span<const InputDocument> docs) {
  constexpr size_t kSample = 64;
  if (docs.size() <= kSample) return ExpectedTextSize(docs);
  size_t sampled = 0;
  for (size_t k = 0; k < kSample; ++k) sampled += ExpectedTextSize(docs.subspan(docs.size() * k / kSample, 1));
  return sampled * docs.size() / kSample;
}

ApiError CollectionNotFound() { return ApiError{404, kErrCollectionNotFound, "collection or view not found"}; }
ApiError DocumentNotFound() { return ApiError{404, kErrDocumentNotFound, "document not found"}; }

}  // namespace

// Blocks of one size for the texts of large writes, kept when freed for
// the next write: once the logs are at their bound, every write frees the
// blocks of old ones, and memory the process already touched costs no
// page faults (the allocator hands blocks this large back to the kernel).
// Blocks refer to the pool, so it lives as long as the last of them.
class DocumentStore::BlockPool : public std::enable_shared_from_this<BlockPool> {
 public:
  static constexpr size_t kBlockSize = size_t{256} << 10;

  std::shared_ptr<char[]> Take() {
    std::unique_ptr<char[]> block;
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        block = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!block) block = std::make_unique_for_overwrite<char[]>(kBlockSize);
    return {block.release(), [pool = shared_from_this()](char* p) { pool->Keep(std::unique_ptr<char[]>(p)); }};
  }

 private:
  // What the pool holds at most: a few writes' worth, so that a burst of
  // freed blocks is not held forever.
  static constexpr size_t kKept = 64;

  void Keep(std::unique_ptr<char[]> block) {
    std::lock_guard lock(mu_);
    if (free_.size() < kKept) free_.push_back(std::move(block));
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_;
};

// The texts one write composes, copied one after the other into shared
// blocks of memory: an import makes a few blocks rather than one string
// per document. A block never grows or moves, so the views into it stay
// valid; a text that does not fit starts a new block.
class DocumentStore::TextBlocks {
 public:
  // `expected`: the bytes the texts will take, about (ExpectedTextSize);
  // SIZE_MAX when that is not known but many.
  TextBlocks(size_t expected, BlockPool& pool) : left_(expected), pool_(pool) {}

  // {"_key":key,"_id":id,"_rev":rev,<members joined by commas>}
  json::RawMessage Compose(std::string_view key, std::string_view id, std::string_view rev,
                           std::span<const std::string_view> members) {
    head_.assign("{\"_key\":");
    json::AppendString(head_, key);
    head_.append(",\"_id\":");
    json::AppendString(head_, id);
    head_.append(",\"_rev\":");
    json::AppendString(head_, rev);
    size_t size = head_.size() + 1;
    for (auto m : members) size += m.size() + 1;
    if (capacity_ - used_ < size) {
      // Blocks of the pool while a pool block's worth or more is left to
      // compose; what is left then (all of a small write's texts) in one
      // block of its size, so that no block stays mostly empty for as long
      // as the logs hold its texts.
      if (size > BlockPool::kBlockSize) {
        capacity_ = size;
        block_ = std::make_shared_for_overwrite<char[]>(capacity_);
      } else if (left_ >= BlockPool::kBlockSize) {
        capacity_ = BlockPool::kBlockSize;
        block_ = pool_.Take();
      } else {
        capacity_ = std::max(size, left_);
        block_ = std::make_shared_for_overwrite<char[]>(capacity_);
      }
      used_ = 0;
    }
    char* const start = block_.get() + used_;
    char* out = std::ranges::copy(head_, start).out;
    for (auto m : members) {
      *out++ = ',';
      out = std::ranges::copy(m, out).out;
    }
    *out++ = '}';
    used_ += size;
    left_ -= std::min(left_, size);
    return json::RawMessage(block_, std::string_view(start, size));
  }

 private:
  size_t left_;  // what is left to compose, about
  BlockPool& pool_;
  std::shared_ptr<char[]> block_;
  size_t capacity_ = 0;
  size_t used_ = 0;
  // The system attributes of the text being composed (reused).
  std::string head_;
};

Json DocumentStore::Describe(const Collection& c) {
  Json out = {
      {"id", c.id}, {"name", c.name}, {"status", 3}, {"statusString", "loaded"}, {"globallyUniqueId", "c" + c.id}};
  out.update(c.props);
  return out;
}

namespace {

bool SameIndex(const Json& a, const Json& b) {
  auto flag = [](const Json& j, const char* k) { return j.value(k, false); };
  return a.value("type", "") == b.value("type", "") &&
         a.value("fields", Json::array()) == b.value("fields", Json::array()) &&
         flag(a, "unique") == flag(b, "unique") && flag(a, "sparse") == flag(b, "sparse");
}

}  // namespace

bool IsValidDocumentKey(std::string_view key) {
  if (key.empty() || key.size() > 254) return false;
  return std::ranges::none_of(key, [](char c) { return c == '/' || static_cast<unsigned char>(c) < 32; });
}

DocumentStore::DocumentStore() : blocks_(std::make_shared<BlockPool>()) {}

size_t WalEntryBytes(const WalEntry& e) {
  size_t bytes = sizeof(Change<WalEntry>) + e.key.size() + e.rev.size() + e.document.size();
  // Rare (collections and indexes): a dump is cheap enough.
  if (!e.description.is_null()) bytes += e.description.dump().size();
  return bytes;
}

void DocumentStore::SetDBServers(std::vector<std::string> ids, size_t wal_max_bytes) {
  servers_ = std::move(ids);
  for (const auto& id : servers_)
    logs_.emplace(id, std::make_unique<ChangeLog<WalEntry>>(wal_max_bytes, &WalEntryBytes));
}

ChangeLog<WalEntry>& DocumentStore::Log(std::string_view server_id) {
  auto it = logs_.find(server_id);
  if (it == logs_.end()) throw std::out_of_range("no DB server " + std::string(server_id));
  return *it->second;
}

std::shared_ptr<DocumentStore::Collection> DocumentStore::Find(const std::string& db, const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = collections_.find(db + "/" + name);
  return it == collections_.end() ? nullptr : it->second;
}

ApiResult<std::shared_ptr<DocumentStore::Collection>> DocumentStore::Get(const std::string& db,
                                                                         const std::string& name) const {
  auto c = Find(db, name);
  if (!c) return std::unexpected(CollectionNotFound());
  return c;
}

std::vector<ChangeLog<WalEntry>*> DocumentStore::LogsOf(const std::vector<std::string>& servers) const {
  std::vector<ChangeLog<WalEntry>*> out;
  for (const std::string& id : servers) {
    if (auto it = logs_.find(id); it != logs_.end()) out.push_back(it->second.get());
  }
  return out;
}

void DocumentStore::Append(const Collection& c, size_t shard, WalEntry entry) {
  const Collection::Shard& s = c.shards[shard];
  if (s.logs.empty()) return;
  entry.where = s.wal;
  for (size_t i = 0; i + 1 < s.logs.size(); ++i) s.logs[i]->Append(entry);
  s.logs.back()->Append(std::move(entry));
}

ApiResult<Json> DocumentStore::CreateCollection(const std::string& db, const Json& body) {
  if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
    return ApiFail(400, kErrHttpBadParameter, "expecting a collection name");
  }
  const std::string name = body["name"];
  if (name.empty() || name.size() > 256 || name.find('/') != std::string::npos || std::isdigit(name[0])) {
    return ApiFail(400, kErrIllegalName, "illegal name");
  }
  if (servers_.empty()) return ApiFail(500, kErrNoDBServers, "the cluster has no DB servers");

  auto c = std::make_shared<Collection>();
  c->db = db;
  c->name = name;
  c->id = std::to_string(next_id_++);
  c->is_system = name.starts_with('_');
  c->props = {{"type", 2},
              {"isSystem", c->is_system},
              {"cacheEnabled", false},
              {"keyOptions", {{"type", "traditional"}, {"allowUserKeys", true}}},
              {"numberOfShards", 1},
              {"shardingStrategy", "hash"},
              {"shardKeys", {"_key"}},
              {"replicationFactor", 1},
              {"minReplicationFactor", 1},
              {"writeConcern", 1},
              {"waitForSync", false}};
  for (const auto& [k, v] : body.items()) {
    if (k != "name" && !v.is_null()) c->props[k] = v;
  }
  c->props["keyOptions"]["lastValue"] = 0;
  const Json& shards = c->props["numberOfShards"];
  const Json& rf = c->props["replicationFactor"];
  const int64_t count = shards.is_number_integer() ? shards.get<int64_t>() : 0;
  if (count < 1 || count > 1000) return ApiFail(400, kErrHttpBadParameter, "invalid numberOfShards");
  // "tethra" collections have a copy on every server.
  const size_t copies = std::min<size_t>(
      rf.is_number_integer() && rf.get<int64_t>() > 0 ? static_cast<size_t>(rf.get<int64_t>()) : servers_.size(),
      servers_.size());
  const Json& type = c->props["type"];
  const bool edges = type.is_number_integer() && type.get<int64_t>() == 3;
  for (int64_t i = 0; i < count; ++i) {
    Collection::Shard s{
        .id = "s" + std::to_string(next_id_++), .servers = {}, .logs = {}, .wal = {}, .docs = {}, .past = {}};
    s.wal =
        std::make_shared<const WalShard>(WalShard{.database = db, .collection = name, .shard = s.id, .edges = edges});
    for (size_t k = 0; k < copies; ++k) s.servers.push_back(servers_[(static_cast<size_t>(i) + k) % servers_.size()]);
    s.logs = LogsOf(s.servers);
    c->shards.push_back(std::move(s));
  }

  std::unique_lock lock(mu_);
  if (collections_.contains(db + "/" + name)) return ApiFail(409, kErrDuplicateName, "duplicate name");
  // Logged before the collection can be found, so no write to it can
  // come first in a log.
  const Json props = Describe(*c);
  for (size_t i = 0; i < c->shards.size(); ++i)
    Append(*c, i, {.op = WalEntry::Op::kCreateCollection, .description = props});
  collections_.emplace(db + "/" + name, c);
  return props;
}

ApiResult<Json> DocumentStore::Properties(const std::string& db, const std::string& name) const {
  auto c = FAKECLUSTER_TRY(Get(db, name));
  std::lock_guard lock(c->mu);
  return Describe(*c);
}

ApiResult<Json> DocumentStore::SetProperties(const std::string& db, const std::string& name, const Json& changes) {
  auto c = FAKECLUSTER_TRY(Get(db, name));
  if (!changes.is_object()) return ApiFail(400, kErrHttpBadParameter, "expecting an object");
  {
    std::lock_guard lock(c->mu);
    for (const char* k : {"waitForSync", "journalSize", "replicationFactor", "minReplicationFactor", "writeConcern",
                          "cacheEnabled", "schema", "computedValues"}) {
      if (changes.contains(k)) c->props[k] = changes[k];
    }
  }
  return Properties(db, name);
}

std::vector<std::string> DocumentStore::Collections(const std::string& db) const {
  const std::string prefix = db + "/";
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (auto it = collections_.lower_bound(prefix); it != collections_.end() && it->first.starts_with(prefix); ++it) {
    out.push_back(it->second->name);
  }
  return out;
}

ApiResult<Json> DocumentStore::DropCollection(const std::string& db, const std::string& name, bool is_system) {
  std::shared_ptr<Collection> c;
  {
    std::unique_lock lock(mu_);
    auto it = collections_.find(db + "/" + name);
    if (it == collections_.end()) return std::unexpected(CollectionNotFound());
    if (it->second->is_system && !is_system) return ApiFail(403, kErrForbidden, "cannot drop system collection");
    c = it->second;
    collections_.erase(it);
  }
  std::lock_guard lock(c->mu);
  for (size_t i = 0; i < c->shards.size(); ++i) Append(*c, i, {.op = WalEntry::Op::kDropCollection});
  return Json{{"id", c->id}};
}

void DocumentStore::DropDatabase(const std::string& db) {
  for (const auto& name : Collections(db)) (void)DropCollection(db, name, true);
}

ApiResult<int64_t> DocumentStore::Count(const std::string& db, const std::string& name) const {
  auto c = FAKECLUSTER_TRY(Get(db, name));
  std::lock_guard lock(c->mu);
  int64_t n = 0;
  for (const auto& s : c->shards) n += static_cast<int64_t>(s.docs.size());
  return n;
}

ApiResult<std::vector<int64_t>> DocumentStore::ShardCounts(const std::string& db, const std::string& name) const {
  auto c = FAKECLUSTER_TRY(Get(db, name));
  std::lock_guard lock(c->mu);
  std::vector<int64_t> counts;
  for (const auto& s : c->shards) counts.push_back(static_cast<int64_t>(s.docs.size()));
  return counts;
}

ApiResult<void> DocumentStore::Truncate(const std::string& db, const std::string& name) {
  auto c = FAKECLUSTER_TRY(Get(db, name));
  std::lock_guard lock(c->mu);
  for (size_t i = 0; i < c->shards.size(); ++i) {
    Collection::Shard& s = c->shards[i];
    if (c->views.empty()) {
      s.docs.clear();
    } else {
      s.past.Emptied(c->version, std::exchange(s.docs, {}));
    }
    Append(*c, i, {.op = WalEntry::Op::kTruncate});
  }
  return {};
}

ApiResult<std::vector<std::pair<std::string, std::vector<std::string>>>> DocumentStore::Shards(
    const std::string& db, const std::string& name) const {
  auto c = FAKECLUSTER_TRY(Get(db, name));
  std::lock_guard lock(c->mu);
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& s : c->shards) out.emplace_back(s.id, s.servers);
  return out;
}

ApiResult<void> DocumentStore::SetShardServers(const std::string& db, const std::string& name, std::string_view shard,
                                               std::vector<std::string> servers) {
  auto c = FAKECLUSTER_TRY(Get(db, name));
  if (servers.empty()) return ApiFail(400, kErrHttpBadParameter, "a shard needs a server");
  std::lock_guard lock(c->mu);
  for (auto& s : c->shards) {
    if (s.id != shard) continue;
    s.logs = LogsOf(servers);
    s.servers = std::move(servers);
    return {};
  }
  return std::unexpected(ApiError{404, kErrCollectionNotFound, "shard not found"});
}

ApiResult<std::vector<ApiResult<WriteResult>>> DocumentStore::Write(const std::string& db, const std::string& name,
                                                                    WriteOp op, std::span<const InputDocument> docs,
                                                                    const WriteOptions& opts) {
  std::vector<std::span<const InputDocument>> parts(PartsFor(EstimatedTextSize(docs)));
  for (size_t k = 0; k < parts.size(); ++k) {
    const size_t begin = docs.size() * k / parts.size();
    parts[k] = docs.subspan(begin, docs.size() * (k + 1) / parts.size() - begin);
  }
  auto results = FAKECLUSTER_TRY(WriteParts(db, name, op, parts, opts));
  return Flatten(std::move(results));
}

ApiResult<WriteResultPieces> DocumentStore::Write(const std::string& db, const std::string& name, WriteOp op,
                                                  const DocumentPieces& docs, const WriteOptions& opts) {
  return WriteParts(db, name, op, std::vector<std::span<const InputDocument>>(docs.begin(), docs.end()), opts);
}

ApiResult<WriteResultPieces> DocumentStore::WriteParts(const std::string& db, const std::string& name, WriteOp op,
                                                       std::span<const std::span<const InputDocument>> docs,
                                                       const WriteOptions& opts) {
  auto c = FAKECLUSTER_TRY(Get(db, name));
  const size_t parts = docs.size();
  std::lock_guard lock(c->mu);
  // Inserts without a key get the collection's next ones, in the
  // documents' order: each part learns the first of its own.
  std::vector<uint64_t> first_key(parts);
  if (op == WriteOp::kInsert) {
    uint64_t keyless = 0;
    for (size_t k = 0; k < parts; ++k) {
      first_key[k] = keyless;
      for (const InputDocument& d : docs[k]) keyless += !d.error && !d.key;
    }
    const uint64_t first = next_id_.fetch_add(keyless);
    for (uint64_t& key : first_key) key += first;
    if (keyless > 0) c->props["keyOptions"]["lastValue"] = first + keyless - 1;
  }
  // Each part's first document's number in the write.
  std::vector<size_t> first_doc(parts + 1, 0);
  for (size_t k = 0; k < parts; ++k) first_doc[k + 1] = first_doc[k] + docs[k].size();
  // Taken under the collection's lock: a later change to the collection
  // always has a later revision.
  const uint64_t first_rev = next_rev_.fetch_add(first_doc.back());

  // The documents are prepared in parts, each by whoever is free. A large
  // write applies each shard's documents in order, and the shards side by
  // side, as their DB servers would: to the shard (its documents and the
  // answers) and, a part or more behind, to its servers' logs. Nobody
  // waits for anyone: whoever has made a part ready for a lane (prepared
  // it, or applied it to the shard) goes on with that lane's ready parts
  // in order unless someone else is at that lane; that one looks again
  // once it has let go.
  struct Lane {
    std::atomic<bool> busy{false};
    std::atomic<size_t> next{0};  // the next part to work; written while busy
  };
  // The shards fall in groups (shard % groups), no more than there are
  // threads to work them: lane g < groups applies the documents of group
  // g's shards, lane groups + g logs them.
  const size_t groups = parts > 1 ? std::min(c->shards.size(), SideBySideThreads()) : 1;
  std::vector<Lane> lane(2 * groups);
  // A part's preparations and their offsets by group, in order within
  // each: a lane looks only at its own documents.
  struct Part {
    std::vector<Prepared> prepared;
    std::vector<uint32_t> order;
    std::vector<uint32_t> start;  // group g's offsets: order[start[g], start[g + 1])

    void Group(size_t groups) {
      start.assign(groups + 1, 0);
      for (const Prepared& p : prepared) ++start[p.shard % groups + 1];
      std::partial_sum(start.begin(), start.end(), start.begin());
      std::vector<uint32_t> at(start.begin(), start.end() - 1);
      order.resize(prepared.size());
      for (uint32_t o = 0; o < order.size(); ++o) order[at[prepared[o].shard % groups]++] = o;
    }
  };
  std::vector<Part> part(parts);
  std::vector<std::atomic<bool>> ready(parts);
  // Each part's results, made by the part (side by side, rather than ten
  // thousand of them in fresh memory by one thread before the parts start).
  WriteResultPieces out(parts);
  // The texts a part composes, and those a lane composes itself
  // (updates): a large write's fill blocks of the pool, which its old
  // texts went back to, so that the write touches no memory the process
  // has not touched before (a page fault costs as much as copying a few
  // hundred texts).
  const size_t lane_text_size = parts > 1 ? SIZE_MAX : parts == 1 ? ExpectedTextSize(docs[0]) : 0;
  std::vector<TextBlocks> texts;
  for (size_t g = 0; g < groups; ++g) texts.emplace_back(lane_text_size, *blocks_);
  const auto ready_for = [&](size_t j, size_t k) {
    return k < parts && (j < groups ? ready[k].load() : lane[j - groups].next > k);
  };
  const auto work = [&](size_t j, size_t k) {
    Part& pt = part[k];
    const size_t g = j % groups;
    for (uint32_t x = pt.start[g]; x < pt.start[g + 1]; ++x) {
      const size_t o = pt.order[x];
      Prepared& p = pt.prepared[o];
      ApiResult<WriteResult>& result = out[k][o];
      if (j < groups) {
        if (!p.answered || !InsertNew(*c, p)) result = WriteOne(*c, op, docs[k][o], opts, p, texts[g]);
      } else if (p.logged) {
        Append(*c, p.shard, {.op = *p.logged, .key = result->key, .rev = result->rev, .document = result->new_text});
      }
    }
  };
  // A thread at a lane whose next part is on its way waits for it there,
  // rather than leave the lane idle until the part's preparer (or, at a log
  // lane, its applier) comes by: it waits for a part someone is preparing,
  // or at a log lane while someone is at its shards' lane. Preparing never
  // waits and applying waits only for preparing, so every wait ends; it is
  // bounded all the same, and past it the thread leaves the lane.
  std::vector<std::atomic<bool>> taken(parts);
  const auto on_its_way = [&](size_t j, size_t k) {
    return k < parts && (j < groups ? taken[k].load() : lane[j - groups].busy.load());
  };
  const auto arrives = [&](size_t j, size_t k) {
    if (!on_its_way(j, k)) return false;
    StayAwakeUntil([&] { return ready_for(j, k) || !on_its_way(j, k); });
    return ready_for(j, k);
  };
  // Works lane g's ready parts, then those of its log lane.
  const auto apply = [&](size_t g) {
    for (size_t j = g; j < lane.size(); j += groups) {
      Lane& l = lane[j];
      while (ready_for(j, l.next) && !l.busy.exchange(true)) {
        for (size_t k = l.next; ready_for(j, k) || arrives(j, k); l.next = ++k) work(j, k);
        l.busy = false;
      }
    }
  };
  SideBySide(parts, [&](size_t k) {
    taken[k] = true;
    Part& pt = part[k];
    pt.prepared.resize(docs[k].size());
    out[k].resize(docs[k].size());
    TextBlocks part_texts(ExpectedTextSize(docs[k]), *blocks_);
    Prepare(*c, op, docs[k], opts, first_rev + first_doc[k], first_key[k], part_texts, pt.prepared, out[k]);
    pt.Group(groups);
    ready[k] = true;
    for (size_t g = 0; g < groups; ++g) apply(g);
  });
  // The preparations go side by side too: 10,000 of them, freed on one
  // thread from the caches of the cores that made them, held up the answer
  // by about 0.2 ms.
  SideBySide(parts, [&](size_t k) { part[k] = {}; });
  return out;
}

void DocumentStore::Prepare(const Collection& c, WriteOp op, std::span<const InputDocument> docs,
                            const WriteOptions& opts, uint64_t first_rev, uint64_t first_key, TextBlocks& texts,
                            std::span<Prepared> out, std::span<ApiResult<WriteResult>> results) {
  std::string id;  // reused: most IDs are too long for a string's own room
  for (size_t i = 0; i < docs.size(); ++i) {
    const InputDocument& d = docs[i];
    Prepared& p = out[i];
    if (d.error) continue;
    p.key = d.key ? d.key : op == WriteOp::kInsert ? std::optional(std::to_string(first_key++)) : std::nullopt;
    if (!p.key || !IsValidDocumentKey(*p.key)) continue;
    p.shard = c.ShardOf(*p.key);
    if (op == WriteOp::kRemove) continue;
    p.rev = opts.is_restore && d.rev ? *d.rev : EncodeRevision(first_rev + i);
    // What an update writes depends on what is stored.
    if (op == WriteOp::kUpdate) continue;
    id.assign(c.name).append("/").append(*p.key);
    p.text = texts.Compose(*p.key, id, p.rev, d.members);
    // An insert's answer, unless its key turns out to be taken: made here,
    // side by side, rather than in its shard's lane, which takes the
    // shard's documents one at a time.
    if (op == WriteOp::kInsert) {
      results[i] = WriteResult{.key = *p.key, .rev = p.rev, .old_rev = {}, .old_text = {}, .new_text = p.text};
      p.answered = true;
    }
  }
}

bool DocumentStore::InsertNew(Collection& c, Prepared& prepared) {
  Collection::Shard& s = c.shards[prepared.shard];
  auto [it, fresh] = s.docs.try_emplace(*prepared.key);
  if (!fresh) return false;
  c.Remember(s, *prepared.key, nullptr);
  it->second = StoredDocument{.key = *prepared.key, .rev = std::move(prepared.rev), .text = std::move(prepared.text)};
  prepared.logged = WalEntry::Op::kDocument;
  return true;
}

ApiResult<WriteResult> DocumentStore::WriteOne(Collection& c, WriteOp op, const InputDocument& doc,
                                               const WriteOptions& opts, Prepared& prepared, TextBlocks& texts) {
  if (doc.error) return std::unexpected(*doc.error);
  if (!prepared.key) return ApiFail(400, kErrDocumentKeyBad, "document key missing");
  const std::string& key = *prepared.key;
  if (!IsValidDocumentKey(key)) return ApiFail(400, kErrDocumentKeyBad, "illegal document key");

  const size_t shard = prepared.shard;
  auto& docs = c.shards[shard].docs;
  // An insert makes the entry of a new key as it looks the key up (nothing
  // after that can fail for it), so that an import costs one lookup per
  // document rather than two.
  auto [it, fresh] = op == WriteOp::kInsert ? docs.try_emplace(key) : std::pair(docs.find(key), false);
  const bool exists = !fresh && it != docs.end();
  if (op == WriteOp::kInsert && exists) {
    const std::string& mode = opts.overwrite_mode;
    if (mode == "ignore")
      return WriteResult{.key = key, .rev = it->second.rev, .old_rev = {}, .old_text = {}, .new_text = it->second.text};
    if (mode == "replace") return WriteOne(c, WriteOp::kReplace, doc, opts, prepared, texts);
    if (mode == "update") return WriteOne(c, WriteOp::kUpdate, doc, opts, prepared, texts);
    return ApiFail(
        409, kErrUniqueConstraintViolated,
        "unique constraint violated - in index primary of type primary over '_key'; conflicting key: " + key);
  }
  if (op != WriteOp::kInsert) {
    if (!exists) return std::unexpected(DocumentNotFound());
    const std::string& rev = it->second.rev;
    if ((!opts.if_match.empty() && opts.if_match != rev) || (!opts.ignore_revs && doc.rev && *doc.rev != rev)) {
      return ApiFail(412, kErrConflict, "conflict, _rev values do not match");
    }
  }

  WriteResult result{.key = key, .rev = {}, .old_rev = {}, .old_text = {}, .new_text = {}};
  if (exists) {
    result.old_rev = it->second.rev;
    result.old_text = it->second.text;
  }
  if (op == WriteOp::kRemove) {
    c.Remember(c.shards[shard], key, &it->second);
    docs.erase(it);
    result.rev = result.old_rev;
    prepared.logged = WalEntry::Op::kRemove;
    return result;
  }
  result.rev = std::move(prepared.rev);
  if (op == WriteOp::kUpdate) {
    auto members = FAKECLUSTER_TRY(UpdatedMembers(result.old_text.View(), doc.members, opts));
    std::vector<std::string_view> views(members.begin(), members.end());
    result.new_text = texts.Compose(key, c.DocumentId(key), result.rev, views);
  } else if (!prepared.text.empty()) {
    result.new_text = std::move(prepared.text);
  } else {
    result.new_text = texts.Compose(key, c.DocumentId(key), result.rev, doc.members);
  }
  c.Remember(c.shards[shard], key, exists ? &it->second : nullptr);
  it->second = StoredDocument{.key = key, .rev = result.rev, .text = result.new_text};
  prepared.logged = WalEntry::Op::kDocument;
  return result;
}

ApiResult<StoredDocument> DocumentStore::Read(const std::string& db, const std::string& name,
                                              std::string_view key) const {
  auto c = FAKECLUSTER_TRY(Get(db, name));
  std::lock_guard lock(c->mu);
  const auto& docs = c->shards[c->ShardOf(key)].docs;
  auto it = docs.find(key);
  if (it == docs.end()) return std::unexpected(DocumentNotFound());
  return it->second;
}

ApiResult<std::vector<StoredDocument>> DocumentStore::Documents(const std::string& db, const std::string& name) const {
  auto c = FAKECLUSTER_TRY(Get(db, name));
  std::lock_guard lock(c->mu);
  std::vector<StoredDocument> out;
  for (const auto& s : c->shards) std::ranges::move(s.Sorted(), std::back_inserter(out));
  return out;
}

ApiResult<ShardSnapshot> DocumentStore::ShardContents(const std::string& db, std::string_view shard) const {
  std::shared_lock lock(mu_);
  for (auto it = collections_.lower_bound(db + "/"); it != collections_.end() && it->second->db == db; ++it) {
    const Collection& c = *it->second;
    std::lock_guard collection_lock(c.mu);
    for (const auto& s : c.shards) {
      if (s.id != shard) continue;
      return ShardSnapshot{.collection = c.name, .docs = s.Sorted()};
    }
  }
  return std::unexpected(CollectionNotFound());
}

class DocumentStore::View {
 public:
  explicit View(std::string db) : db_(std::move(db)) {}
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  // Lets go of every collection: what only this view needed is forgotten.
  ~View() {
    for (const auto& [c, version] : held_) {
      std::lock_guard lock(c->mu);
      c->views.erase(c->views.find(version));
      const auto oldest = c->views.empty() ? std::nullopt : std::optional(*c->views.begin());
      for (auto& s : c->shards) s.past.Forget(oldest);
    }
  }

  // Called with the collection's lock held.
  void Take(std::shared_ptr<Collection> c) {
    c->views.insert(c->version);
    held_.push_back({c, c->version++});
  }

  const std::string& db() const { return db_; }
  // Each collection and the version the view was taken at.
  const std::vector<std::pair<std::shared_ptr<Collection>, uint64_t>>& held() const { return held_; }

 private:
  std::string db_;
  std::vector<std::pair<std::shared_ptr<Collection>, uint64_t>> held_;
};

DocumentStore::HeldView DocumentStore::Hold(const std::string& db, std::string_view server_id) {
  ChangeLog<WalEntry>& log = Log(server_id);
  auto view = std::make_shared<View>(db);
  // Every collection of the database at once, so that the view and the
  // tick are one point in the log: no change comes between them.
  std::shared_lock lock(mu_);
  std::vector<std::unique_lock<std::mutex>> locks;
  for (auto it = collections_.lower_bound(db + "/"); it != collections_.end() && it->second->db == db; ++it) {
    locks.emplace_back(it->second->mu);
    view->Take(it->second);
  }
  return HeldView{.view = std::move(view), .tick = log.LastIndex()};
}

ApiResult<ShardSnapshot> DocumentStore::ShardContents(const View& view, std::string_view shard) const {
  for (const auto& [c, version] : view.held()) {
    std::lock_guard lock(c->mu);
    for (const auto& s : c->shards) {
      if (s.id == shard) return ShardSnapshot{.collection = c->name, .docs = s.past.At(s.docs, version)};
    }
  }
  auto later = FAKECLUSTER_TRY(ShardContents(view.db(), shard));
  later.docs.clear();
  return later;
}

ApiResult<std::vector<Json>> DocumentStore::Indexes(const std::string& db, const std::string& name) const {
  auto c = FAKECLUSTER_TRY(Get(db, name));
  std::lock_guard lock(c->mu);
  std::vector<Json> out = {{{"id", c->name + "/0"},
                            {"name", "primary"},
                            {"type", "primary"},
                            {"fields", {"_key"}},
                            {"unique", true},
                            {"sparse", false}}};
  out.insert(out.end(), c->indexes.begin(), c->indexes.end());
  return out;
}

ApiResult<Json> DocumentStore::Index(const std::string& db, const std::string& name, std::string_view id) const {
  auto all = FAKECLUSTER_TRY(Indexes(db, name));
  const std::string full = name + "/" + std::string(id);
  for (const auto& idx : all) {
    if (idx["id"] == full || idx["name"] == id) return idx;
  }
  return ApiFail(404, kErrIndexNotFound, "index not found");
}

ApiResult<std::pair<Json, bool>> DocumentStore::EnsureIndex(const std::string& db, const std::string& name,
                                                            Json definition) {
  auto c = FAKECLUSTER_TRY(Get(db, name));
  if (!definition.is_object() || !definition.contains("type") || !definition["type"].is_string()) {
    return ApiFail(400, kErrHttpBadParameter, "invalid index type");
  }
  std::lock_guard lock(c->mu);
  for (const auto& idx : c->indexes) {
    if (SameIndex(idx, definition)) return std::pair{idx, false};
  }
  // A requested ID ("<n>" or "<collection>/<n>") is kept, as a restore
  // or a synchronization asks, unless the collection has an index of it.
  std::string number;
  if (auto it = definition.find("id"); it != definition.end() && it->is_string()) {
    const std::string requested = it->get<std::string>().substr(it->get<std::string>().find('/') + 1);
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(requested.data(), requested.data() + requested.size(), n);
    const bool taken =
        std::ranges::any_of(c->indexes, [&](const Json& idx) { return idx["id"] == c->name + "/" + requested; });
    if (ec == std::errc() && end == requested.data() + requested.size() && n > 0 && !taken) {
      number = requested;
      // Later IDs of this store stay clear of it.
      for (uint64_t next = next_id_.load(); next <= n && !next_id_.compare_exchange_weak(next, n + 1);) {
      }
    }
  }
  if (number.empty()) number = std::to_string(next_id_++);
  definition["id"] = c->name + "/" + number;
  if (!definition.contains("name") || definition["name"] == "") definition["name"] = "idx_" + number;
  if (definition["type"] != "inverted") {
    definition.emplace("unique", false);
    definition.emplace("sparse", false);
  }
  c->indexes.push_back(definition);
  for (size_t i = 0; i < c->shards.size(); ++i)
    Append(*c, i, {.op = WalEntry::Op::kCreateIndex, .description = definition});
  return std::pair{definition, true};
}

ApiResult<void> DocumentStore::DropIndex(const std::string& db, const std::string& name, std::string_view id) {
  auto c = FAKECLUSTER_TRY(Get(db, name));
  const std::string full = name + "/" + std::string(id);
  std::lock_guard lock(c->mu);
  auto it = std::ranges::find_if(c->indexes, [&](const Json& idx) { return idx["id"] == full; });
  if (it == c->indexes.end()) return ApiFail(404, kErrIndexNotFound, "index not found");
  c->indexes.erase(it);
  for (size_t i = 0; i < c->shards.size(); ++i)
    Append(*c, i, {.op = WalEntry::Op::kDropIndex, .description = {{"id", full}}});
  return {};
}

}  // namespace corvanesync::fakecluster
