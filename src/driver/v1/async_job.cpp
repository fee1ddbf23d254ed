// The server's background jobs: their IDs by state, one job's state, and
// their cancellation and removal.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "driver/v1/client.h"
#include "driver/v1/context.h"
#include "driver/v1/errors.h"
#include "driver/v1/rest.h"

namespace corvanesync::driver {
namespace {

struct asyncJobFlagReply {
  bool Result = false;
};
CS_RECORD(asyncJobFlagReply, CS_FIELD(Result, "result"))

// One job's ID as a path segment. The job routes name groups of jobs
// with these words, so as one job's ID each would address its group:
// deleting "all" would delete every job, the state of "pending" would be
// that of the list. The server's job IDs are numbers.
Result<std::string> jobSegment(const std::string& jobID) {
  static constexpr std::array<std::string_view, 4> kGroupWords{"all", "done", "expired", "pending"};
  if (std::ranges::find(kGroupWords, jobID) != kGroupWords.end()) {
    return Fail(WithStack(InvalidArgumentError(fmt::format("job ID '{}' names a group of jobs, not one job", jobID))));
  }
  return nameSegment(jobID, "jobID");
}

}  // namespace

Result<std::vector<std::string>> AsyncJobService::List(const Context& ctx, const AsyncJobStatusType& jobType,
                                                       const AsyncJobListOptions* options) {
  // The reply is a bare array of IDs, kept raw by the connection.
  std::string raw;
  const Context rawCtx = WithRawResponse(ctx, &raw);
  const std::string path = joinPath({"_api/job", pathEscape(jobType)});
  CS_CHECK(sendREST(*conn_, rawCtx,
                    {.method = "GET",
                     .path = path,
                     .accepted = {200},
                     .prepare =
                         [&](Request& req) {
                           if (options && options->Count != 0) req.SetQuery("count", std::to_string(options->Count));
                           return corvanesync::Status(Ok());
                         }}),
           WithStack);
  std::vector<std::string> ids;
  // A reply that is no list of texts is the decoder's error as it is.
  if (auto st = conn_->UnmarshalInto(RawObject{raw}, Target::Of(ids)); !st) return Fail(st.error());
  return ids;
}

Result<AsyncJobStatusType> AsyncJobService::Status(const Context& ctx, const std::string& jobID) {
  const std::string path = joinPath({"_api/job", CS_TRY(jobSegment(jobID), WithStack)});
  auto resp = CS_TRY(sendREST(*conn_, ctx, {.method = "GET", .path = path, .accepted = {200, 204}}), WithStack);
  return AsyncJobStatusType(resp->StatusCode() == 200 ? "done" : "pending");
}

Result<bool> AsyncJobService::Cancel(const Context& ctx, const std::string& jobID) {
  const std::string path = joinPath({"_api/job", CS_TRY(jobSegment(jobID), WithStack), "cancel"});
  asyncJobFlagReply reply;
  CS_CHECK(sendAndDecode(*conn_, ctx, {.method = "PUT", .path = path, .accepted = {200}}, reply), WithStack);
  return reply.Result;
}

Result<bool> AsyncJobService::Delete(const Context& ctx, const AsyncJobDeleteType& deleteType,
                                     const AsyncJobDeleteOptions* options) {
  std::string segment;
  std::optional<std::string> stamp;
  if (deleteType == "all") {
    segment = "all";
  } else if (deleteType == "expired") {
    if (!options || !options->Stamp) {
      return Fail(WithStack(InvalidArgumentError("stamp must be set when deleting expired jobs")));
    }
    segment = "expired";
    stamp = std::to_string(std::chrono::floor<std::chrono::seconds>(options->Stamp->time_since_epoch()).count());
  } else if (deleteType == "single") {
    if (!options || options->JobID.empty()) {
      return Fail(WithStack(InvalidArgumentError("jobID must be set when deleting a single job")));
    }
    segment = CS_TRY(jobSegment(options->JobID), WithStack);
  } else {
    // Without a selector the DELETE would address the job list itself.
    return Fail(WithStack(InvalidArgumentError(fmt::format("unknown job delete type '{}'", deleteType))));
  }
  const std::string path = joinPath({"_api/job", segment});
  const restCall call{.method = "DELETE", .path = path, .accepted = {200}, .prepare = [&](Request& req) {
                        if (stamp) req.SetQuery("stamp", *stamp);
                        return corvanesync::Status(Ok());
                      }};
  asyncJobFlagReply reply;
  CS_CHECK(sendAndDecode(*conn_, ctx, call, reply), WithStack);
  return reply.Result;
}

}  // namespace corvanesync::driver
