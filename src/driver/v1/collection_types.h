// The records that describe one collection as the version-1 driver reads
// and changes it. The option records that creation shares with the
// version-2 driver (key options, schema, computed values) and the
// replication-factor encoding are that driver's, so both speak one form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver/v1/errors.h"
#include "driver/v2/corvanedb/collection_types.h"
#include "driver/v2/corvanedb/replication_factor.h"
#include "json/record.h"

namespace corvanesync::driver {

using corvanedb::CollectionKeyOptions;
using corvanedb::CollectionSchemaOptions;
using corvanedb::CollectionStatus;
using corvanedb::CollectionStatusDeleted;
using corvanedb::CollectionStatusLoaded;
using corvanedb::CollectionStatusLoading;
using corvanedb::CollectionStatusNewBorn;
using corvanedb::CollectionStatusUnloaded;
using corvanedb::CollectionStatusUnloading;
using corvanedb::CollectionType;
using corvanedb::CollectionTypeDocument;
using corvanedb::CollectionTypeEdge;
using corvanedb::ComputedValue;
using corvanedb::ReplicationFactor;
using corvanedb::ReplicationFactorTethra;

// The part shared by the property and checksum records. They list it with CS_BASE, so its members
// sit at the top level of their JSON and not in a nested object.
struct CollectionInfo {
  std::string ID{};
  std::string Name{};
  // Zero until a reply fills it; a loaded collection reads as 3.
  CollectionStatus Status = 0;
  std::string StatusString{};
  CollectionType Type = 0;
  bool IsSystem = false;
  std::string GloballyUniqueId{};
  std::string Checksum{};
};
// With omitempty a zero, false or empty member is not written, and on reading, an absent member
// looks the same as one sent with its zero value.
CS_RECORD(CollectionInfo, CS_FIELD(ID, "id", omitempty), CS_FIELD(Name, "name", omitempty),
          CS_FIELD(Status, "status", omitempty), CS_FIELD(StatusString, "statusString", omitempty),
          CS_FIELD(Type, "type", omitempty), CS_FIELD(IsSystem, "isSystem", omitempty),
          CS_FIELD(GloballyUniqueId, "globallyUniqueId", omitempty), CS_FIELD(Checksum, "checksum", omitempty))

struct CollectionKeyInfo {
  std::string Type{};
  bool AllowUserKeys = false;
  // Unsigned, so key values above the int64 range still fit.
  uint64_t LastValue = 0;
};
CS_RECORD(CollectionKeyInfo, CS_FIELD(Type, "type", omitempty), CS_FIELD(AllowUserKeys, "allowUserKeys", omitempty),
          CS_FIELD(LastValue, "lastValue", omitempty))

struct CollectionProperties : CollectionInfo, CorvaneError {
  // Plain bool, since a reply only reports the setting; the options record below uses an optional
  // because a change must tell false from unset.
  bool WaitForSync = false;
  bool DoCompact = false;
  int64_t JournalSize = 0;
  bool CacheEnabled = false;
  std::vector<ComputedValue> ComputedValues{};
  CollectionKeyInfo KeyOptions{};
  int64_t NumberOfShards = 0;
  std::vector<std::string> ShardKeys{};
  // Not a member of the record: only `Properties` and `Shards` fill it,
  // from the reply's "replicationFactor" in its own encoding.
  int64_t ReplicationFactor = 0;
  // Unlike ReplicationFactor this is an ordinary integer member of the record, decoded with the
  // rest and without the "tethra" text form.
  int64_t MinReplicationFactor = 0;
  int64_t WriteConcern = 0;
  std::string KeelJoinAttribute{};
  std::string ShardingStrategy{};
  std::string DistributeShardsLike{};
  bool UsesRevisionsAsDocumentIds = false;
  bool SyncByRevision = false;
  std::string Revision{};
  // Empty when the reply has no schema, so test it before reading through it.
  std::optional<CollectionSchemaOptions> Schema{};
  bool IsDisjoint = false;
  bool IsKeelChild = false;
  // Optional so that a reported 0 can be told from a member that was not sent.
  std::optional<int64_t> InternalValidatorType{};
  bool IsKeel = false;
  std::string TempObjectId{};
  std::string ObjectId{};

  // True only for the sentinel -1. The default 0 gives false, so the answer means something only
  // on a record that Properties or Shards filled; one from Statistics keeps 0 whatever the server
  // sent.
  bool IsTethra() const { return ReplicationFactor == ReplicationFactorTethra.value; }
};
// Both bases are flattened into the same object, so the error members are read beside the
// properties. ReplicationFactor is left out on purpose: it may arrive as a number or as "tethra",
// which a plain integer member cannot take. Encoding this record therefore does not write the
// factor either.
CS_RECORD(CollectionProperties, CS_BASE(CollectionInfo), CS_BASE(CorvaneError),
          CS_FIELD(WaitForSync, "waitForSync", omitempty), CS_FIELD(DoCompact, "doCompact", omitempty),
          CS_FIELD(JournalSize, "journalSize", omitempty), CS_FIELD(CacheEnabled, "cacheEnabled", omitempty),
          CS_FIELD(ComputedValues, "computedValues", omitempty), CS_FIELD(KeyOptions, "keyOptions", omitempty),
          CS_FIELD(NumberOfShards, "numberOfShards", omitempty), CS_FIELD(ShardKeys, "shardKeys", omitempty),
          CS_FIELD(MinReplicationFactor, "minReplicationFactor", omitempty),
          CS_FIELD(WriteConcern, "writeConcern", omitempty),
          CS_FIELD(KeelJoinAttribute, "keelJoinAttribute", omitempty),
          CS_FIELD(ShardingStrategy, "shardingStrategy", omitempty),
          CS_FIELD(DistributeShardsLike, "distributeShardsLike", omitempty),
          CS_FIELD(UsesRevisionsAsDocumentIds, "usesRevisionsAsDocumentIds", omitempty),
          CS_FIELD(SyncByRevision, "syncByRevision", omitempty), CS_FIELD(Revision, "revision", omitempty),
          CS_FIELD(Schema, "schema", omitempty), CS_FIELD(IsDisjoint, "isDisjoint", omitempty),
          CS_FIELD(IsKeelChild, "isKeelChild", omitempty),
          CS_FIELD(InternalValidatorType, "internalValidatorType", omitempty), CS_FIELD(IsKeel, "isKeel", omitempty),
          CS_FIELD(TempObjectId, "tempObjectId", omitempty), CS_FIELD(ObjectId, "objectId", omitempty))

struct CollectionFileFigures {
  // Number of files, where the size records below count in their own Count and name the other
  // member "size" instead of "fileSize".
  int64_t Count = 0;
  int64_t FileSize = 0;
};
CS_RECORD(CollectionFileFigures, CS_FIELD(Count, "count", omitempty), CS_FIELD(FileSize, "fileSize", omitempty))

struct CollectionSizeFigures {
  int64_t Count = 0;
  int64_t Size = 0;
};
CS_RECORD(CollectionSizeFigures, CS_FIELD(Count, "count", omitempty), CS_FIELD(Size, "size", omitempty))

struct CollectionDeadFigures {
  int64_t Count = 0;
  // Counted apart from Count, under its own key "deletion".
  int64_t Deletion = 0;
  int64_t Size = 0;
};
CS_RECORD(CollectionDeadFigures, CS_FIELD(Count, "count", omitempty), CS_FIELD(Deletion, "deletion", omitempty),
          CS_FIELD(Size, "size", omitempty))

struct CollectionCompactionStatus {
  std::string Message{};
  // RFC 3339, as the server writes it.
  std::string Time{};
};
CS_RECORD(CollectionCompactionStatus, CS_FIELD(Message, "message", omitempty), CS_FIELD(Time, "time", omitempty))

struct CollectionFigures {
  // The nested groups are plain values, so a group that the reply leaves out reads as all zeros
  // and needs no null check.
  CollectionFileFigures DataFiles{};
  CollectionFileFigures Compactors{};
  CollectionFileFigures Journals{};
  int64_t UncollectedLogfileEntries = 0;
  int64_t DocumentReferences = 0;
  int64_t LastTick = 0;
  CollectionCompactionStatus CompactionStatus{};
  CollectionDeadFigures Dead{};
  CollectionSizeFigures Indexes{};
  CollectionSizeFigures ReadCache{};
  CollectionSizeFigures Alive{};
  CollectionSizeFigures Revisions{};
  std::string WaitingFor{};
  // These last four are optional so that a server that does not report them can be told from one
  // that reports 0 or false.
  std::optional<int64_t> DocumentsSize{};
  std::optional<bool> CacheInUse{};
  std::optional<int64_t> CacheSize{};
  std::optional<int64_t> CacheUsage{};
};
// The nested groups have no omitempty and are written even when they are all zero, while the
// scalars and optionals are dropped when empty. The keys do not follow one spelling: "datafiles"
// and "readcache" are all lower case, but "compactionStatus" is not.
CS_RECORD(CollectionFigures, CS_FIELD(DataFiles, "datafiles"), CS_FIELD(Compactors, "compactors"),
          CS_FIELD(Journals, "journals"), CS_FIELD(UncollectedLogfileEntries, "uncollectedLogfileEntries", omitempty),
          CS_FIELD(DocumentReferences, "documentReferences", omitempty), CS_FIELD(LastTick, "lastTick", omitempty),
          CS_FIELD(CompactionStatus, "compactionStatus"), CS_FIELD(Dead, "dead"), CS_FIELD(Indexes, "indexes"),
          CS_FIELD(ReadCache, "readcache"), CS_FIELD(Alive, "alive"), CS_FIELD(Revisions, "revisions"),
          CS_FIELD(WaitingFor, "waitingFor", omitempty), CS_FIELD(DocumentsSize, "documentsSize", omitempty),
          CS_FIELD(CacheInUse, "cacheInUse", omitempty), CS_FIELD(CacheSize, "cacheSize", omitempty),
          CS_FIELD(CacheUsage, "cacheUsage", omitempty))

struct CollectionStatistics : CollectionProperties {
  // The top-level count of the reply; the counts inside Figures belong to their own groups and are
  // not copied here.
  int64_t Count = 0;
  CollectionFigures Figures{};
};
// Builds on the field list of CollectionProperties, which lacks the replication factor, so a reply
// with "replicationFactor":2 still leaves that field at 0.
CS_RECORD(CollectionStatistics, CS_BASE(CollectionProperties), CS_FIELD(Count, "count", omitempty),
          CS_FIELD(Figures, "figures"))

struct CollectionChecksum : CollectionInfo, CorvaneError {
  // Declared here because this record derives from CollectionInfo, which has no revision, and not
  // from CollectionProperties, which has its own.
  std::string Revision{};
};
CS_RECORD(CollectionChecksum, CS_BASE(CollectionInfo), CS_BASE(CorvaneError), CS_FIELD(Revision, "revision", omitempty))

struct CollectionShards : CollectionProperties {
  // Maps a shard to its servers: {"s1":["PRMR-1","PRMR-2"]} gives one entry with two names. The
  // map iterates in order of shard name, not in the order of the reply.
  std::map<std::string, std::vector<std::string>> Shards{};
};
CS_RECORD(CollectionShards, CS_BASE(CollectionProperties), CS_FIELD(Shards, "shards", omitempty))

// A change of a collection's properties; every member left out when zero.
struct SetCollectionPropertiesOptions {
  // Three states: unset leaves the member out, while true and false are both sent. Setting false
  // alone produces {"waitForSync":false}.
  std::optional<bool> WaitForSync{};
  // Zero means no change, so a size of 0 cannot be requested through this member.
  int64_t JournalSize = 0;
  // The type is qualified because the member has the same name and would otherwise change what
  // that name means inside the struct. It encodes itself: -1 is written as "tethra", and the
  // default is left out.
  corvanedb::ReplicationFactor ReplicationFactor{};
  std::optional<bool> CacheEnabled{};
  // An empty list is left out of the request, so it reads as no change and not as a request to
  // drop the existing values.
  std::vector<ComputedValue> ComputedValues{};
  int64_t MinReplicationFactor = 0;
  int64_t WriteConcern = 0;
  std::optional<CollectionSchemaOptions> Schema{};
};
// Every member has omitempty, which is what makes a partial change possible: only what the caller
// set reaches the server. A new member without it would be sent with each change.
CS_RECORD(SetCollectionPropertiesOptions, CS_FIELD(WaitForSync, "waitForSync", omitempty),
          CS_FIELD(JournalSize, "journalSize", omitempty), CS_FIELD(ReplicationFactor, "replicationFactor", omitempty),
          CS_FIELD(CacheEnabled, "cacheEnabled", omitempty), CS_FIELD(ComputedValues, "computedValues", omitempty),
          CS_FIELD(MinReplicationFactor, "minReplicationFactor", omitempty),
          CS_FIELD(WriteConcern, "writeConcern", omitempty), CS_FIELD(Schema, "schema", omitempty))

}  // namespace corvanesync::driver
