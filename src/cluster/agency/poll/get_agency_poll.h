// One long poll of the agency: GET "/_api/agency/poll", with "index=<n>"
// when index is not 0 and "timeout=<seconds, six decimals>" when timeout is
// positive. Blocks until the agency answers (it holds a poll with an index
// until something newer is committed or its wait is over) or ctx ends.
//
// Fails with "generic Execute failed" around the executor's error (no
// reply, or a body that is not the reply's JSON), "response object is nil"
// for a 200 without a body, "Unexpected response code <n>" for any other
// status.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cluster/agency/conn/executor.h"
#include "cluster/agency/poll/records.h"

namespace corvanesync::agency::poll {

// The poll's path with its query.
std::string agencyPollPath(uint64_t index, Duration timeout);

template <class S>
Result<PollResult<S>> GetAgencyPoll(const Context& ctx, std::shared_ptr<conn::Connection> connection, uint64_t index,
                                    Duration timeout) {
  auto exec = conn::NewExecutor<std::nullptr_t, Response<S>>(std::move(connection));
  auto reply = CS_TRY_WRAP(exec->ExecuteGet(ctx, agencyPollPath(index, timeout)), "generic Execute failed");
  if (reply.StatusCode != 200) return Fail(errors::Newf("Unexpected response code {}", reply.StatusCode));
  if (!reply.Output) return Fail(errors::New("response object is nil"));
  return std::move(reply.Output->Result);
}

}  // namespace corvanesync::agency::poll
