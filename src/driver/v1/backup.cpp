// Hot backups: creation, listing, restore and removal, and the transfer of
// a backup to or from a remote repository with its progress and abort.
#include <nlohmann/json.hpp>

#include "driver/v1/client.h"
#include "driver/v1/context.h"
#include "driver/v1/errors.h"
#include "driver/v1/rest.h"

namespace corvanesync::driver {
namespace {

// Flat image of the create reply's "result". Create splits it afterwards into the backup's ID and
// the response record.
struct backupCreateResult {
  BackupID ID{};
  bool PotentiallyInconsistent = false;
  uint32_t NumberOfFiles = 0;
  uint32_t NumberOfDBServers = 0;
  uint64_t SizeInBytes = 0;
  json::Time CreationTime{};
};
CS_RECORD(backupCreateResult, CS_FIELD(ID, "id"), CS_FIELD(PotentiallyInconsistent, "potentiallyInconsistent"),
          CS_FIELD(NumberOfFiles, "nrFiles"), CS_FIELD(NumberOfDBServers, "nrDBServers"),
          CS_FIELD(SizeInBytes, "sizeInBytes"), CS_FIELD(CreationTime, "datetime"))

struct backupListResult {
  std::map<BackupID, BackupMeta> List{};
};
CS_RECORD(backupListResult, CS_FIELD(List, "list"))

struct backupTransferResult {
  // Upload and Download share this record, and each reads only its own ID; the other stays empty
  // when the reply lacks it.
  std::string UploadID{};
  std::string DownloadID{};
};
CS_RECORD(backupTransferResult, CS_FIELD(UploadID, "uploadId", omitempty),
          CS_FIELD(DownloadID, "downloadId", omitempty))

// A POST to "_admin/backup/<operation>" with `body` (none when null),
// under the context's settings; `result`, when given, is filled from the
// reply's "result".
template <class T>
Status postBackup(Connection& conn, const Context& ctx, std::string_view operation, const Json* body, int accepted,
                  T* result) {
  const std::string path = joinPath({"_admin/backup", operation});
  auto resp = CS_TRY(sendREST(conn, ctx,
                              {.method = "POST",
                               .path = path,
                               .accepted = {accepted},
                               .contextSettings = true,
                               .prepare =
                                   [&](Request& req) {
                                     // Without a body SetBody is not called at all, which differs
                                     // from sending an empty object.
                                     if (!body) return Status(Ok());
                                     return req.SetBody(*body);
                                   }}),
                     WithStack);
  // Callers that want no result pass nullptr and must name T themselves, since it cannot be
  // deduced from nullptr; they use Json.
  if (result) CS_CHECK(resp->ParseBody("result", *result), WithStack);
  return Ok();
}

// The body of a transfer: each member left out when empty.
Json transferBody(const BackupID& id, const std::string& remoteRepository, const Json& config) {
  Json body = Json::object();
  if (!id.empty()) body["id"] = id;
  if (!remoteRepository.empty()) body["remoteRepository"] = remoteRepository;
  // Only a null config is left out; an empty object is still sent as "config": {}.
  if (!config.is_null()) body["config"] = config;
  return body;
}

// The route of a transfer job and the body member that names it.
std::string_view transferOperation(const BackupTransferJobID& job) { return job.IsDownload ? "download" : "upload"; }
// Job "7" with IsDownload set gives {"downloadId": "7"}, otherwise {"uploadId": "7"}. This must
// agree with transferOperation, so both choose by the same flag.
Json transferJobBody(const BackupTransferJobID& job) {
  return Json{{job.IsDownload ? "downloadId" : "uploadId", job.ID}};
}

}  // namespace

Result<std::pair<BackupID, BackupCreateResponse>> BackupAPI::Create(const Context& ctx,
                                                                    const BackupCreateOptions* options) {
  // Null options send no body, while options left at their defaults send {}; members are added
  // only for values that differ from the default.
  std::optional<Json> body;
  if (options) {
    body = Json::object();
    if (!options->Label.empty()) (*body)["label"] = options->Label;
    if (options->AllowInconsistent) (*body)["allowInconsistent"] = true;
    // The timeout goes out in seconds as a floating-point number, so 1500 ms becomes 1.5 and no
    // fraction is cut off. Zero means that the member is omitted.
    if (options->Timeout != Duration::zero()) {
      (*body)["timeout"] = std::chrono::duration<double>(options->Timeout).count();
    }
  }
  backupCreateResult result;
  // Create expects 201, unlike the other calls here, which take 200 or 202. Any other outcome
  // returns the error before `result` is read.
  CS_CHECK(postBackup(*conn_, ctx, "create", body ? &*body : nullptr, 201, &result), WithStack);
  return std::pair{result.ID, BackupCreateResponse{.NumberOfFiles = result.NumberOfFiles,
                                                   .NumberOfDBServers = result.NumberOfDBServers,
                                                   .SizeInBytes = result.SizeInBytes,
                                                   .PotentiallyInconsistent = result.PotentiallyInconsistent,
                                                   .CreationTime = result.CreationTime}};
}

Status BackupAPI::Delete(const Context& ctx, const BackupID& id) {
  // A body is always sent, {} when the ID is empty.
  const Json body = id.empty() ? Json::object() : Json{{"id", id}};
  return postBackup<Json>(*conn_, ctx, "delete", &body, 200, nullptr);
}

// Starts from an empty object, so the request has a body even with no ID and null options;
// "ignoreVersion" appears only when it is true.
Status BackupAPI::Restore(const Context& ctx, const BackupID& id, const BackupRestoreOptions* options) {
  Json body = Json::object();
  if (!id.empty()) body["id"] = id;
  if (options && options->IgnoreVersion) body["ignoreVersion"] = true;
  return postBackup<Json>(*conn_, ctx, "restore", &body, 200, nullptr);
}

Result<std::map<BackupID, BackupMeta>> BackupAPI::List(const Context& ctx, const BackupListOptions* options) {
  std::optional<Json> body;
  // Three cases: null options send no body, an empty ID sends {}, and ID "b1" sends {"id": "b1"}.
  if (options) body = options->ID.empty() ? Json::object() : Json{{"id", options->ID}};
  backupListResult result;
  CS_CHECK(postBackup(*conn_, ctx, "list", body ? &*body : nullptr, 200, &result), WithStack);
  // A member of a local is not moved implicitly on return; without std::move the whole map would
  // be copied.
  return std::move(result.List);
}

// Returns once the server has accepted the transfer with 202, not when it has ended. The returned
// job is what Progress and Abort take to follow or stop it.
Result<BackupTransferJobID> BackupAPI::Upload(const Context& ctx, const BackupID& id,
                                              const std::string& remoteRepository, const Json& config) {
  const Json body = transferBody(id, remoteRepository, config);
  backupTransferResult result;
  CS_CHECK(postBackup(*conn_, ctx, "upload", &body, 202, &result), WithStack);
  // IsDownload must match the route used here: the later calls derive both their path and their
  // body member from it.
  return BackupTransferJobID{.ID = result.UploadID, .IsDownload = false};
}

// Mirror of Upload: same body, but the "download" route, and the job's ID is read from
// "downloadId".
Result<BackupTransferJobID> BackupAPI::Download(const Context& ctx, const BackupID& id,
                                                const std::string& remoteRepository, const Json& config) {
  const Json body = transferBody(id, remoteRepository, config);
  backupTransferResult result;
  CS_CHECK(postBackup(*conn_, ctx, "download", &body, 202, &result), WithStack);
  return BackupTransferJobID{.ID = result.DownloadID, .IsDownload = true};
}

// Posts to the same route that started the transfer; naming a job in the body, instead of a backup
// and a repository, makes it a query. It expects 200, where starting and aborting expect 202.
Result<BackupTransferProgressReport> BackupAPI::Progress(const Context& ctx, const BackupTransferJobID& job) {
  const Json body = transferJobBody(job);
  BackupTransferProgressReport report;
  CS_CHECK(postBackup(*conn_, ctx, transferOperation(job), &body, 200, &report), WithStack);
  return report;
}

// Sends the body Progress would send plus "abort": true, so that member alone separates stopping a
// job from asking about it. For download job "7" the body is {"downloadId": "7", "abort": true}.
Status BackupAPI::Abort(const Context& ctx, const BackupTransferJobID& job) {
  Json body = transferJobBody(job);
  body["abort"] = true;
  return postBackup<Json>(*conn_, ctx, transferOperation(job), &body, 202, nullptr);
}

}  // namespace corvanesync::driver
