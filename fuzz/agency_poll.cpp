// The agency's long-poll answers as the agency cache takes them: the reply
// is read into the cache's state record, a snapshot replaces the state and
// each log entry's operations are applied to it. The state, and each log
// entry, must then write, and read back to what writes the same. The first
// byte chooses the cache's own state record or a wider one, with lists,
// optionals and nested maps for the list and delete operations to work on.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cluster/access/agency_keys.h"
#include "cluster/agency/poll/apply.h"
#include "cluster/agency/poll/records.h"
#include "json_rewrite.h"

namespace corvanesync::fuzz {

struct FuzzedAgencyServer {
  std::string Endpoint;
  std::vector<std::string> Shards;
  std::optional<int64_t> Rebooted;
};
CS_RECORD(FuzzedAgencyServer, CS_FIELD(Endpoint, "endpoint"), CS_FIELD(Shards, "shards"),
          CS_FIELD(Rebooted, "rebooted", omitempty))

struct FuzzedAgencyState {
  std::map<std::string, FuzzedAgencyServer> Servers;
  std::vector<int64_t> Numbers;
  std::optional<std::vector<std::string>> Names;
  uint64_t Version = 0;
  int64_t Counter = 0;
  std::map<std::string, std::map<std::string, std::vector<int32_t>>> Nested;
};
CS_RECORD(FuzzedAgencyState, CS_FIELD(Servers, "Servers"), CS_FIELD(Numbers, "Numbers"), CS_FIELD(Names, "Names"),
          CS_FIELD(Version, "Version"), CS_FIELD(Counter, "Counter"), CS_FIELD(Nested, "Nested"))

}  // namespace corvanesync::fuzz

namespace {

using namespace corvanesync;

template <class S>
void FollowAgencyPoll(std::string_view text) {
  agency::poll::Response<S> reply;
  if (!json::Unmarshal(text, reply)) return;
  S state{};
  if (reply.Result.FirstIndex == 0 && reply.Result.ReadDB) state = *reply.Result.ReadDB;
  for (const auto& patch : reply.Result.Log) {
    fuzz::CheckJSONRewrite(patch);
    if (!agency::poll::applyItemSet(state, patch.Items)) break;
  }
  fuzz::CheckJSONRewrite(state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  if (in.TakeByte() % 2 == 0) {
    FollowAgencyPoll<access::AgencyRoot>(in.Rest());
  } else {
    FollowAgencyPoll<fuzz::FuzzedAgencyState>(in.Rest());
  }
  return 0;
}
