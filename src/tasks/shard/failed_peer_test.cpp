/*
 * Runs IsFailedError over a table of errors that each differ from the failed-peer answer in one
 * respect.
 */
#include "tasks/shard/failed_peer.h"

#include <gtest/gtest.h>

#include "base/retry/retry.h"
#include "syncapi/errors.h"

namespace corvanesync::shard {
namespace {

TEST(IsFailedError, OnlyNotFoundWithTheFailedShardStatus) {
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  // The text is written out here instead of taken from SyncStatusFailed, so a reworded constant
  // makes the test fail. Wrapping or marking the error permanent must not hide its cause, while a
  // wrong text, a wrong code or an error without any code must not match.
  const Case cases[] = {
      {"failed status", syncapi::NewStatusError(404, "shard's status failed"), true},
      {"wrapped", errors::Wrap(syncapi::NewStatusError(404, "shard's status failed"), "Subscribe failed"), true},
      {"permanent", retry::Permanent(syncapi::NewStatusError(404, "shard's status failed")), true},
      {"other message", syncapi::NewStatusError(404, "shard's status running"), false},
      {"other code", syncapi::NewStatusError(500, "shard's status failed"), false},
      {"plain error", errors::New("shard's status failed"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsFailedError(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace corvanesync::shard
