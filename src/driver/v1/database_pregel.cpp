// A database's graph-processing jobs: start, read one or all, cancel.
#include "driver/v1/database.h"
#include "driver/v1/errors.h"
#include "driver/v1/rest.h"

namespace corvanesync::driver {

// Starts, reads, lists and cancels graph-processing jobs through _api/control_pregel, with the job
// ID linking the calls. StartJob captures the raw reply and strips the quotes around it, so the
// replies "123" and 123 both yield 123. GetJob and CancelJob put that ID into the path as an
// escaped segment, while GetJobs decodes a bare array.
Result<std::string> database::StartJob(const Context& ctx, const PregelJobOptions& options) {
  // The reply is the bare ID (a JSON text or number), kept raw.
  std::string raw;
  CS_CHECK(sendREST(*conn_, WithRawResponse(ctx, &raw),
                    {.method = "POST",
                     .path = joinPath({relPath(), "_api/control_pregel"}),
                     .accepted = {200},
                     .prepare = [&](Request& req) { return req.SetBody(options); }}),
           WithStack);
  // A view into raw, so trimming moves its ends without copying. The return makes a string of its
  // own, since raw dies with the call.
  std::string_view id = raw;
  while (id.starts_with('"')) id.remove_prefix(1);
  while (id.ends_with('"')) id.remove_suffix(1);
  // The connection stands "{}" in for an empty body: no job was named.
  if (id.empty() || id == "{}") return Fail(WithStack(errors::New("the reply to a job start holds no job ID")));
  return std::string(id);
}

// An empty ID is refused before sending, so it cannot turn into a request on the path that GetJobs
// reads.
Result<PregelJob> database::GetJob(const Context& ctx, const std::string& id) {
  const std::string path = joinPath({relPath(), "_api/control_pregel", CS_TRY(nameSegment(id, "id"), WithStack)});
  PregelJob job;
  CS_CHECK(sendAndDecode(*conn_, ctx, {.method = "GET", .path = path, .accepted = {200}}, job), WithStack);
  return job;
}

Result<std::vector<PregelJob>> database::GetJobs(const Context& ctx) {
  auto resp = CS_TRY(
      sendREST(*conn_, ctx, {.method = "GET", .path = joinPath({relPath(), "_api/control_pregel"}), .accepted = {200}}),
      WithStack);
  auto elements = CS_TRY(resp->ParseArrayBody(), WithStack);
  // Sized in advance so that element i decodes straight into jobs[i]. One element that does not
  // decode fails the whole call.
  std::vector<PregelJob> jobs(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) CS_CHECK(elements[i]->ParseBody("", jobs[i]), WithStack);
  return jobs;
}

corvanesync::Status database::CancelJob(const Context& ctx, const std::string& id) {
  const std::string path = joinPath({relPath(), "_api/control_pregel", CS_TRY(nameSegment(id, "id"), WithStack)});
  CS_CHECK(sendREST(*conn_, ctx, {.method = "DELETE", .path = path, .accepted = {200}}), WithStack);
  return Ok();
}

}  // namespace corvanesync::driver
