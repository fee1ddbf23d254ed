// The agency's long poll, GET "/_api/agency/poll[?index=N][&timeout=S]",
// read from the agency's change log. Every answer is {"result": {...}}:
// - no index (or one the log cannot continue from: 0, or beyond the next
//   entry): a snapshot {"commitIndex": c, "firstIndex": 0, "readDB": tree};
// - index N: the entries from N on, {"commitIndex": c, "firstIndex": N,
//   "log": [{"index": i, "query": {key: operation}}]}, once there is one;
// - index N and nothing new within the wait: {"commitIndex": N - 1}.
// The wait is ClusterOptions::agency_poll_wait, or the "timeout" in seconds
// (at most a minute). TTL expiries are entries like any other write (a
// delete per expired key); a wait ends early when the next one falls due.
// Followers never get here (the endpoint redirects them to the leader).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "fakecluster/routes.h"
#include "fakecluster/state.h"

namespace corvanesync::fakecluster {
namespace {

using httpserver::Params;
using httpserver::Request;
using httpserver::ResponseWriter;

constexpr Duration kMaxPollWait = std::chrono::minutes(1);

struct PollEntry {
  uint64_t index = 0;
  nlohmann::json query = {};
};
CS_RECORD(PollEntry, CS_FIELD(index, "index"), CS_FIELD(query, "query"))

struct PollResult {
  uint64_t commitIndex = 0;
  std::optional<uint64_t> firstIndex = std::nullopt;
  std::optional<nlohmann::json> readDB = std::nullopt;
  std::optional<std::vector<PollEntry>> log = std::nullopt;
};
CS_RECORD(PollResult, CS_FIELD(commitIndex, "commitIndex"), CS_FIELD(firstIndex, "firstIndex", omitempty),
          CS_FIELD(readDB, "readDB", omitempty), CS_FIELD(log, "log", omitempty))

struct PollReply {
  PollResult result = {};
};
CS_RECORD(PollReply, CS_FIELD(result, "result"))

std::optional<uint64_t> ParseIndex(std::string_view text) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The "timeout" parameter as a wait; nullopt when it is no number of
// seconds.
std::optional<Duration> ParseTimeout(const std::string& text) {
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) || seconds < 0) {
    return std::nullopt;
  }
  const auto wanted =
      std::chrono::duration<double>(std::min(seconds, std::chrono::duration<double>(kMaxPollWait).count()));
  return std::chrono::duration_cast<Duration>(wanted);
}

void Poll(State& state, const Context& ctx, const Request& req, ResponseWriter& w) {
  AgencyStore& store = state.agency;
  std::optional<uint64_t> index;
  if (auto text = req.Query("index")) {
    index = ParseIndex(*text);
    if (!index) return WriteError(w, 400, kErrHttpBadParameter, "index must be a non-negative integer");
  }
  Duration wait = state.options.agency_poll_wait;
  if (auto text = req.Query("timeout")) {
    auto parsed = ParseTimeout(*text);
    if (!parsed) return WriteError(w, 400, kErrHttpBadParameter, "timeout must be a number of seconds");
    wait = *parsed;
  }

  const std::optional<WallTime> next_expiry = store.ExpireDue();
  if (!index || *index == 0 || *index > store.CommitIndex() + 1) {
    AgencyStore::Snapshot snap = store.TakeSnapshot();
    return WriteRecord(w, 200,
                       PollReply{{.commitIndex = snap.commitIndex, .firstIndex = 0, .readDB = std::move(snap.readDB)}});
  }

  const uint64_t seen = *index - 1;
  if (next_expiry) {
    const Duration until = std::chrono::duration_cast<Duration>(*next_expiry - state.clock.Now());
    wait = std::clamp(until, Duration::zero(), wait);
  }
  {
    ScopedContext waiting(WithTimeout(ctx, wait));
    store.log().WaitBeyond(waiting.ctx(), seen);
  }
  store.ExpireDue();
  std::vector<Change<nlohmann::json>> changes = store.log().Since(seen);
  if (changes.empty()) return WriteRecord(w, 200, PollReply{{.commitIndex = seen}});
  PollResult result{
      .commitIndex = changes.back().index, .firstIndex = changes.front().index, .log = std::vector<PollEntry>{}};
  for (auto& c : changes) result.log->push_back(PollEntry{.index = c.index, .query = std::move(c.data)});
  WriteRecord(w, 200, PollReply{std::move(result)});
}

}  // namespace

void InstallAgencyPollRoute(State& state, Endpoint& endpoint) {
  Route(
      endpoint.router(), "GET", "/_api/agency/poll",
      [&state](const Context& ctx, const Request& req, ResponseWriter& w, const Params&) { Poll(state, ctx, req, w); });
}

}  // namespace corvanesync::fakecluster
