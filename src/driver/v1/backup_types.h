// The records of hot backups and of the server's asynchronous jobs. The
// job records are the version-2 driver's.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/runtime/clock.h"
#include "driver/v2/corvanedb/server_info.h"
#include "json/record.h"
#include "json/time.h"

namespace corvanesync::driver {

using BackupID = std::string;
// The state of one DB server's transfer, as the server names it.
using BackupTransferStatus = std::string;

// An upload or download job. Its progress and its abort go to the route of
// the operation that started it, so the ID remembers which that was.
struct BackupTransferJobID {
  std::string ID{};
  bool IsDownload = false;
  bool operator==(const BackupTransferJobID&) const = default;
};

// The creation body is built from these (empty values left out); the record
// itself is not sent.
struct BackupCreateOptions {
  std::string Label{};
  bool AllowInconsistent = false;
  Duration Timeout{};
};

struct BackupCreateResponse {
  uint32_t NumberOfFiles = 0;
  uint32_t NumberOfDBServers = 0;
  uint64_t SizeInBytes = 0;
  bool PotentiallyInconsistent = false;
  json::Time CreationTime{};
};

struct BackupListOptions {
  BackupID ID{};
};
CS_RECORD(BackupListOptions, CS_FIELD(ID, "id", omitempty))

struct BackupRestoreOptions {
  bool IgnoreVersion = false;
};

struct BackupMetaSha256 {
  std::string SHA256{};
};
CS_RECORD(BackupMetaSha256, CS_FIELD(SHA256, "sha256"))

struct BackupMeta {
  BackupID ID{};
  std::string Version{};
  json::Time DateTime{};
  uint32_t NumberOfFiles = 0;
  uint32_t NumberOfDBServers = 0;
  uint64_t SizeInBytes = 0;
  bool PotentiallyInconsistent = false;
  bool Available = false;
  uint32_t NumberOfPiecesPresent = 0;
  std::vector<BackupMetaSha256> Keys{};
};
CS_RECORD(BackupMeta, CS_FIELD(ID, "id", omitempty), CS_FIELD(Version, "version", omitempty),
          CS_FIELD(DateTime, "datetime", omitempty), CS_FIELD(NumberOfFiles, "nrFiles", omitempty),
          CS_FIELD(NumberOfDBServers, "nrDBServers", omitempty), CS_FIELD(SizeInBytes, "sizeInBytes", omitempty),
          CS_FIELD(PotentiallyInconsistent, "potentiallyInconsistent", omitempty),
          CS_FIELD(Available, "available", omitempty), CS_FIELD(NumberOfPiecesPresent, "nrPiecesPresent", omitempty),
          CS_FIELD(Keys, "keys", omitempty))

struct BackupTransferProgress {
  int64_t Total = 0;
  int64_t Done = 0;
  std::string Timestamp{};
};
CS_RECORD(BackupTransferProgress, CS_FIELD(Total, "Total", omitempty), CS_FIELD(Done, "Done", omitempty),
          CS_FIELD(Timestamp, "Timestamp", omitempty))

struct BackupTransferReport {
  BackupTransferStatus Status{};
  int64_t Error = 0;
  std::string ErrorMessage{};
  BackupTransferProgress Progress{};
};
CS_RECORD(BackupTransferReport, CS_FIELD(Status, "Status", omitempty), CS_FIELD(Error, "Error", omitempty),
          CS_FIELD(ErrorMessage, "ErrorMessage", omitempty), CS_FIELD(Progress, "Progress", omitempty))

// The server writes these keys with a capital first letter.
struct BackupTransferProgressReport {
  driver::BackupID BackupID{};
  bool Cancelled = false;
  std::string Timestamp{};
  std::map<std::string, BackupTransferReport> DBServers{};
};
CS_RECORD(BackupTransferProgressReport, CS_FIELD(BackupID, "BackupID", omitempty),
          CS_FIELD(Cancelled, "Cancelled", omitempty), CS_FIELD(Timestamp, "Timestamp", omitempty),
          CS_FIELD(DBServers, "DBServers", omitempty))

using AsyncJobStatusType = corvanedb::AsyncJobStatusType;
using AsyncJobDeleteType = corvanedb::AsyncJobDeleteType;
using AsyncJobListOptions = corvanedb::AsyncJobListOptions;
using AsyncJobDeleteOptions = corvanedb::AsyncJobDeleteOptions;

}  // namespace corvanesync::driver
