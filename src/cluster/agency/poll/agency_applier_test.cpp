/*
 * Drives the state loader through scripted long-poll replies and checks the record, the index, the
 * validity and the paths requested. One fake serves as both the discovery and the connection, so a
 * Refresh runs through the real request, decoding and apply code down to Execute. The request list
 * shows whether the loader went on from its index or started over with a snapshot. The last test
 * checks the poll path by itself.
 */
#include "cluster/agency/poll/agency_applier.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "cluster/agency/poll/testing_state.h"

namespace corvanesync::agency::poll {
namespace {

using testing::Root;

// Answers each request with the next scripted reply and records what was
// asked for.
class scriptedAgency final : public conn::Connection, public cache::LeaderDiscovery {
 public:
  // One scripted outcome. An exception takes precedence over an error, and an error over the
  // status and body.
  struct Answer {
    int status = 200;
    std::optional<std::string> body = std::nullopt;
    Error error = Error();
    bool throws = false;
  };
  void Push(Answer a) { answers_.push_back(std::move(a)); }
  void Reply(std::string body) { Push({.body = std::move(body)}); }

  // Unlike the queued answers, discoverError stays in force until it is reset. A failure here
  // records no request.
  Result<std::shared_ptr<conn::Connection>> Discover(const Context&) override {
    if (discoverError) return Fail(discoverError);
    // The pointer shares no ownership and never deletes the fake, so the fake must outlive each
    // Refresh that uses it.
    return std::shared_ptr<conn::Connection>(std::shared_ptr<conn::Connection>(), this);
  }
  Result<conn::Reply> Execute(const Context&, std::string_view method, std::string_view endpoint,
                              std::optional<std::string> body) override {
    EXPECT_EQ(method, "GET");
    EXPECT_FALSE(body);
    // Recorded before the outcome is chosen, so polls that fail or throw are listed too.
    requests.emplace_back(endpoint);
    // A poll beyond the script fails instead of blocking, so an unexpected extra request shows up
    // as a failed Refresh.
    if (answers_.empty()) return Fail(errors::New("no answer scripted"));
    Answer a = std::move(answers_.front());
    answers_.pop_front();
    if (a.throws) throw std::runtime_error("boom");
    if (a.error) return Fail(a.error);
    // An absent body becomes a null reader, which is different from an empty text and leads to the
    // "response object is nil" case below.
    return conn::Reply{.Body = a.body ? nctx::NewStringReader(*a.body) : nullptr, .StatusCode = a.status};
  }

  std::vector<std::string> requests;
  Error discoverError = Error();

 private:
  std::deque<Answer> answers_;
};

// firstIndex 0 together with readDB marks a snapshot; it leaves the loader at index 7 with Version
// 12, the starting point for the numbers in the tests below.
constexpr const char* kSnapshot7 =
    R"({"result":{"commitIndex":7,"firstIndex":0,"readDB":{"corvane":{"Plan":{"Version":12},"Readonly":false},
        "corvanedb":{"corvanesync":{"masters":{"m1":"e1"}}},"corvanegraph":{"ignored":true}}}})";

class Loader : public ::testing::Test {
 protected:
  Status Refresh() { return loader_->Refresh(Background(), agency_); }
  // Call only while the loader is valid: State has a null Record otherwise.
  uint64_t Version() { return loader_->State().Record->corvane.plan.Version; }

  std::shared_ptr<cache::StateLoader<Root>> loader_ = NewAgencyApplier(NewApplier<Root>());
  scriptedAgency agency_;
};

TEST_F(Loader, ASnapshotFirstThenTheLogFromTheIndexAfterTheOneReached) {
  EXPECT_FALSE(loader_->Valid());
  // State gives no record before the first snapshot, although the applier already holds a zero
  // one.
  EXPECT_FALSE(loader_->State().Record);
  agency_.Reply(kSnapshot7);
  ASSERT_TRUE(Refresh());
  auto state = loader_->State();
  ASSERT_TRUE(state.Valid);
  EXPECT_EQ(state.Index, 7u);
  EXPECT_EQ(state.Record->corvanedb.corvanesync.Masters, (std::map<std::string, std::string>{{"m1", "e1"}}));

  agency_.Reply(R"({"result":{"commitIndex":9,"firstIndex":8,"log":[
      {"index":8,"query":{"/corvane/Plan/Version":{"op":"increment"}}},
      {"index":9,"query":{"/corvane/Plan/Version":{"op":"increment","new":5},"/corvane/Readonly":true}}]}})");
  ASSERT_TRUE(Refresh());
  EXPECT_EQ(loader_->State().Index, 9u);
  // 12 from the snapshot, plus 1 from entry 8 and 5 from entry 9.
  EXPECT_EQ(Version(), 18u);
  EXPECT_TRUE(loader_->State().Record->corvane.Readonly);
  // Nothing new: the agency answers with the index held.
  agency_.Reply(R"({"result":{"commitIndex":9}})");
  // The reply has no firstIndex and its commitIndex equals the index held, so the loader stays
  // valid and the record is untouched.
  ASSERT_TRUE(Refresh());
  EXPECT_TRUE(loader_->Valid());
  // After index 7 the loader asks for 8, and after 9 for 10.
  EXPECT_EQ(agency_.requests,
            (std::vector<std::string>{"/_api/agency/poll", "/_api/agency/poll?index=8", "/_api/agency/poll?index=10"}));
}

TEST_F(Loader, EveryFailureLeavesTheLoaderInvalidSoThatTheNextPollTakesASnapshot) {
  struct Case {
    const char* name;
    scriptedAgency::Answer answer;
    std::string message;
  } cases[] = {
      {"an item fails",
       {.body =
            R"({"result":{"commitIndex":9,"firstIndex":8,"log":[{"index":8,"query":{"/corvane/Plan/Version":{"op":"increment"}}},
                   {"index":9,"query":{"/corvane/Plan/Version":{"op":"push","new":1}}}]}})"},
       "ApplyItemSet failed: key /corvane/Plan/Version"},
      {"a snapshot without data", {.body = R"({"result":{"commitIndex":9,"firstIndex":0}})"}, "Data is missing"},
      {"another index without entries", {.body = R"({"result":{"commitIndex":5}})"}, "Invalid index"},
      {"another status", {.status = 503, .body = "{}"}, "GetAgencyPoll failed: Unexpected response code 503"},
      {"no body", {.status = 200}, "GetAgencyPoll failed: response object is nil"},
      {"not the reply's JSON",
       {.body = R"({"result":{"commitIndex":"x"}})"},
       "GetAgencyPoll failed: generic Execute failed: json Decode failed: json: cannot unmarshal"},
      {"no reply",
       {.error = errors::New("connection refused")},
       "GetAgencyPoll failed: generic Execute failed: Execute corvanesync::agency::poll::(anonymous "
       "namespace)::scriptedAgency failed: connection refused"},
      {"an exception", {.throws = true}, "Panic recovery: boom"},
  };
  for (auto& c : cases) {
    // A fresh loader for each case, so that no index or record carries over from the one before.
    loader_ = NewAgencyApplier(NewApplier<Root>());
    agency_.requests.clear();
    agency_.Reply(kSnapshot7);
    ASSERT_TRUE(Refresh()) << c.name;
    agency_.Push(c.answer);
    auto st = Refresh();
    ASSERT_FALSE(st) << c.name;
    // Only the start is compared, because some messages go on with detail from the layers below.
    EXPECT_TRUE(st.error().Message().starts_with(c.message)) << c.name << ": " << st.error().Message();
    EXPECT_FALSE(loader_->Valid()) << c.name;
    EXPECT_FALSE(loader_->State().Valid) << c.name;
    agency_.Reply(kSnapshot7);
    ASSERT_TRUE(Refresh()) << c.name;
    // In the first case entry 8 had already raised Version to 13; the new snapshot overwrites that
    // with 12.
    EXPECT_EQ(Version(), 12u) << c.name;
    // The third path has no index although the loader still keeps 7: being invalid is enough to
    // make it ask for a snapshot.
    EXPECT_EQ(agency_.requests,
              (std::vector<std::string>{"/_api/agency/poll", "/_api/agency/poll?index=8", "/_api/agency/poll"}))
        << c.name;
  }
}

TEST(LoaderRecord, EntriesBeforeAFailedOneStayAppliedInTheRecord) {
  scriptedAgency agency_;
  auto applier = NewApplier<Root>();
  // The applier is shared with the loader, so the test can look at the record after the failure,
  // when State no longer gives it out.
  auto loader = NewAgencyApplier(applier);
  agency_.Reply(kSnapshot7);
  ASSERT_TRUE(loader->Refresh(Background(), agency_));
  agency_.Reply(
      R"({"result":{"commitIndex":9,"firstIndex":8,"log":[{"index":8,"query":{"/corvane/Plan/Version":{"op":"increment"}}},
                   {"index":9,"query":{"/corvane/Plan/Version":{"op":"push","new":1}}}]}})");
  ASSERT_FALSE(loader->Refresh(Background(), agency_));
  // 12 plus the increment of entry 8; the failed entry 9 is not rolled back together with it.
  EXPECT_EQ(applier->Get().corvane.plan.Version, 13u);
}

TEST_F(Loader, DiscoveryFailureAndInvalidateBothStartOver) {
  agency_.Reply(kSnapshot7);
  ASSERT_TRUE(Refresh());
  loader_->Invalidate();
  EXPECT_FALSE(loader_->Valid());
  agency_.Reply(kSnapshot7);
  ASSERT_TRUE(Refresh());
  agency_.discoverError = errors::New("no agency");
  auto st = Refresh();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Discover failed: no agency");
  EXPECT_FALSE(loader_->Valid());
  // Two polls for three refreshes: the one whose discovery failed ended before a request was sent.
  // The second has no index because of Invalidate.
  EXPECT_EQ(agency_.requests, (std::vector<std::string>{"/_api/agency/poll", "/_api/agency/poll"}));
}

// An index of 0 and a timeout of zero or less are left out of the query, so with neither the path
// stands bare. 1500 ms is written as 1.500000.
TEST(GetAgencyPoll, TheQueryCarriesTheIndexAndTheTimeoutInSecondsWithSixDecimals) {
  EXPECT_EQ(agencyPollPath(0, Duration::zero()), "/_api/agency/poll");
  EXPECT_EQ(agencyPollPath(8, Duration::zero()), "/_api/agency/poll?index=8");
  EXPECT_EQ(agencyPollPath(0, std::chrono::milliseconds(1500)), "/_api/agency/poll?timeout=1.500000");
  EXPECT_EQ(agencyPollPath(8, std::chrono::seconds(2)), "/_api/agency/poll?index=8&timeout=2.000000");
  EXPECT_EQ(agencyPollPath(8, -std::chrono::seconds(2)), "/_api/agency/poll?index=8");
}

}  // namespace
}  // namespace corvanesync::agency::poll
