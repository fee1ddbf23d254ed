/*
 * Exercises registrations and their registry: the JSON forms, server ID parsing, validity, expiry,
 * renewal, host matching and a call to a running worker server. Where time must pass, a test
 * advances a ManualClock, so the edges of an expiry are met to the nanosecond without waiting.
 * Some tests fill Workers directly instead of calling Register, which gives them fixed IDs and
 * states such as missing fields or an absent expiry.
 */
#include "master/worker_registration.h"

#include <gtest/gtest.h>

#include <limits>

#include "json/codec.h"
#include "syncapi/errors.h"
#include "syncapi/server/testing.h"

namespace corvanesync::syncmaster {
namespace {

using namespace std::chrono_literals;

// Leaves expiresAt unset, so the registration is valid but already expired. Token, HostID and
// DBServerAffinity stay empty, which lets a renewal with empty arguments match it.
WorkerRegistration Valid(std::string id, std::string endpoint = "http://w1:8729") {
  return {.ID = std::move(id), .Endpoint = std::move(endpoint), .ServerIDDeprecated = 7, .ServerID = "7"};
}

TEST(WorkerRegistry, StoredFormRoundTripsAndHoldsTheTokenWhichTheClientFormNeverShows) {
  ManualClock clock;
  WorkerRegistry registry{.StructureVersion = "0.2", .Workers = {}};
  registry.Workers["A"] = {.ID = "A",
                           .Endpoint = "https://w1:8729",
                           .Token = "tok-A",
                           .expiresAt = clock.Monotonic() + 60s,
                           .ServerIDDeprecated = -5,
                           .ServerID = "-5",
                           .HostID = "host-1",
                           .DBServerAffinity = "http://db1:8530"};
  // A sets each optional field and B none of them, so the expected text shows both their presence
  // and their omission.
  registry.Workers["B"] = {.ID = "B", .Endpoint = "http://w2:8729", .ServerIDDeprecated = 9, .ServerID = "9"};

  auto text = json::Marshal(registry);
  ASSERT_TRUE(text);
  // The whole text is compared, which pins the key names, the field order and the order of the
  // workers by ID.
  EXPECT_EQ(*text, R"({"structureVersion":"0.2","workers":{)"
                   R"("A":{"id":"A","endpoint":"https://w1:8729","token":"tok-A","serverID":-5,"serverNewID":"-5",)"
                   R"("host":"host-1","dbServerAffinity":"http://db1:8530"},)"
                   R"("B":{"id":"B","endpoint":"http://w2:8729","serverID":9,"serverNewID":"9"}}})");

  WorkerRegistry back;
  ASSERT_TRUE(json::Unmarshal(*text, back));
  EXPECT_EQ(back.StructureVersion, "0.2");
  ASSERT_EQ(back.Workers.size(), 2u);
  const WorkerRegistration& a = back.Workers.at("A");
  EXPECT_EQ(a.Token, "tok-A");
  EXPECT_EQ(a.HostID, "host-1");
  EXPECT_EQ(a.DBServerAffinity, "http://db1:8530");
  EXPECT_EQ(a.ServerIDDeprecated, -5);
  EXPECT_EQ(a.ServerID, "-5");
  // The expiry is never stored: a loaded registration is expired until
  // its owner gives it one.
  EXPECT_FALSE(a.expiresAt);
  // Marshalling the loaded registry again must give the same text, so no stored field was lost or
  // altered on the way in.
  auto again = json::Marshal(back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *text);

  // Uses the original registry, not the loaded one, whose A has no expiry and would report the
  // zero time.
  auto client = json::Marshal(registry.Workers.at("A").AsClientWorkerRegistration(clock));
  ASSERT_TRUE(client);
  // Looks for the secret's value and for the key name, so neither a renamed field nor an empty
  // token would slip through.
  EXPECT_EQ(client->find("tok-A"), std::string::npos) << *client;
  EXPECT_EQ(client->find("token"), std::string::npos) << *client;
  // The clock has not moved since A was given 60 s, so the remaining time is exactly 60 s and the
  // formatted texts can be compared as they are.
  const auto expires = json::Time::FromWall(clock.Now() + 60s).Format();
  EXPECT_EQ(*client, R"({"id":"A","endpoint":"https://w1:8729","expiresAt":")" + *expires +
                         R"(","serverID":-5,"host":"host-1","dbServerAffinity":"http://db1:8530"})");
  // A zero expiry is reported as the zero time.
  EXPECT_TRUE(registry.Workers.at("B").AsClientWorkerRegistration(clock).ExpiresAt.IsZero());
}

TEST(WorkerRegistry, AnEmptyRegistryLeavesOutItsWorkers) {
  // Goes through Clone because that sets the structure version; a default-made registry has an
  // empty one.
  auto text = json::Marshal(WorkerRegistry{}.Clone());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"structureVersion":"0.2"})");
}

TEST(WorkerRegistration, GetServerIDReadsSignedDecimalTextAndClampsAtTheLimits) {
  // The two kinds of overflow take different paths: 9223372036854775808 fits an unsigned 64-bit
  // number and is clamped afterwards, while the 23-digit negative text already fails in
  // from_chars. The last rows show that a lone sign, a second sign or a leading space makes the
  // whole text count as 0.
  const struct {
    std::string text;
    int64_t want;
  } table[] = {
      {"12345", 12345},
      {"+17", 17},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::numeric_limits<int64_t>::max()},
      {"-99999999999999999999999", std::numeric_limits<int64_t>::min()},
      {"", 0},
      {"abc", 0},
      {"12abc", 0},
      {"-", 0},
      {"+-5", 0},
      {" 5", 0},
  };
  for (const auto& row : table) {
    WorkerRegistration w{.ServerID = row.text};
    EXPECT_EQ(w.GetServerID(), row.want) << '"' << row.text << '"';
  }
}

TEST(WorkerRegistry, InvalidRegistrationsAreNeitherClonedNorReportedExpired) {
  ManualClock clock;
  WorkerRegistry registry;
  // The numeric ServerIDDeprecated is set here, yet the registration is invalid, because IsValid
  // looks only at the text in ServerID.
  registry.Workers["noServerID"] = {.ID = "noServerID", .Endpoint = "http://w:1", .ServerIDDeprecated = 3};
  registry.Workers["noEndpoint"] = {.ID = "noEndpoint", .ServerID = "3"};
  // Neither entry has an expiry, so both count as expired and only the validity check keeps them
  // from being reported.
  EXPECT_EQ(registry.FirstExpiredWorker(clock), "");
  EXPECT_TRUE(registry.Clone().Workers.empty());

  registry.Workers["ok"] = Valid("ok");
  EXPECT_EQ(registry.FirstExpiredWorker(clock), "ok");  // a zero expiry has lapsed
  registry.Workers["ok"].expiresAt = clock.Monotonic() + 10s;
  EXPECT_EQ(registry.FirstExpiredWorker(clock), "");
  clock.Advance(10s);
  EXPECT_EQ(registry.FirstExpiredWorker(clock), "");  // due, not yet past
  clock.Advance(1ns);
  EXPECT_EQ(registry.FirstExpiredWorker(clock), "ok");

  const WorkerRegistry clone = registry.Clone();
  EXPECT_EQ(clone.StructureVersion, "0.2");
  ASSERT_EQ(clone.Workers.size(), 1u);
  // Changing the source after cloning shows that the clone holds its own registrations.
  registry.Workers["ok"].Endpoint = "http://changed:1";
  EXPECT_EQ(clone.Workers.at("ok").Endpoint, "http://w1:8729");
}

TEST(WorkerRegistry, RegisterGivesFreshIdsAndStoresTheAffinityNormalised) {
  ManualClock clock;
  WorkerRegistry registry;
  // The affinity carries a scheme to be translated, a path, a query and a fragment, of which only
  // host and port survive. The endpoint's trailing slash, by contrast, must stay, since renewals
  // compare endpoints as exact text.
  auto w = registry.Register("http://w1:8729/", "tok", "host-1", "tcp://db1:8530/_db/x?y=1#z", clock);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(w->ID.size(), 20u);
  EXPECT_EQ(w->ID.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);
  EXPECT_EQ(w->Endpoint, "http://w1:8729/");  // as sent
  EXPECT_EQ(w->DBServerAffinity, "http://db1:8530");
  EXPECT_GE(w->ServerIDDeprecated, 0);
  EXPECT_EQ(w->ServerID, std::to_string(w->ServerIDDeprecated));
  EXPECT_TRUE(w->IsValid());
  EXPECT_EQ(registry.Workers.at(w->ID).Token, "tok");

  // Moves to exactly the expiry, where the registration still holds; the extra nanosecond further
  // down makes it lapse.
  clock.Advance(workerRegistrationTTL);
  EXPECT_FALSE(registry.Workers.at(w->ID).IsExpired(clock));
  clock.Advance(1ns);
  EXPECT_TRUE(registry.Workers.at(w->ID).IsExpired(clock));

  // Endpoint, token and host ID repeat those of the first call. Register does not look for an
  // existing entry, so a second one appears under its own ID.
  auto other = registry.Register("http://w1:8729/", "tok", "host-1", "ssl://db2:8530", clock);
  ASSERT_TRUE(other);
  EXPECT_NE(other->ID, w->ID);
  EXPECT_EQ(other->DBServerAffinity, "https://db2:8530");
  EXPECT_EQ(registry.Workers.size(), 2u);

  // A URL without a host fails while the affinity is being normalised, before anything is stored,
  // so the size stays at 2.
  auto bad = registry.Register("http://w3:8729", "tok", "", "http://:8530", clock);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            R"(failed to parse DB server endpoint: the endpoint "http://:8530" is missing a hostname)");
  EXPECT_EQ(registry.Workers.size(), 2u);

  EXPECT_TRUE(registry.Unregister(w->ID));
  EXPECT_FALSE(registry.Unregister(w->ID));
  EXPECT_EQ(registry.Workers.size(), 1u);
}

// One registered worker, then one renewal: whether it is the same worker
// (its registration extended, nothing lapses, so its tasks stay) or
// another one at the same endpoint (the old registration lapses at once).
TEST(WorkerRegistry, ARenewalExtendsOnlyTheSameWorkerWhateverSpellingOfItsAffinity) {
  const std::string ep = "http://w1:8729";
  // With extended and lapsed both false, the endpoint did not match and the registration keeps the
  // expiry it had.
  const struct {
    std::string name, endpoint, token, host, affinity;
    bool extended;
    bool lapsed;
  } table[] = {
      {"the first registration's very text", ep, "t1", "h1", "tcp://db1:8530/_db/_system", true, false},
      {"the stored form", ep, "t1", "h1", "http://db1:8530", true, false},
      {"another path and a query", ep, "t1", "h1", "tcp://db1:8530/?x=1", true, false},
      {"a new token: the worker restarted", ep, "t2", "h1", "http://db1:8530", false, true},
      {"another host", ep, "t1", "h2", "http://db1:8530", false, true},
      {"another DB server", ep, "t1", "h1", "http://db2:8530", false, true},
      {"no affinity", ep, "t1", "h1", "", false, true},
      {"an affinity that does not parse", ep, "t1", "h1", "http://:1", false, true},
      {"another endpoint", "http://w2:8729", "t1", "h1", "http://db1:8530", false, false},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    ManualClock clock;
    WorkerRegistry registry;
    auto first = registry.Register(ep, "t1", "h1", "tcp://db1:8530/_db/_system", clock);
    ASSERT_TRUE(first);
    // At 50 s the 60 s registration is still running, so a lapse seen below comes from the
    // mismatch and not from the passing of time.
    clock.Advance(50s);

    ExtendResult r = registry.extendWorkerExpiration(row.endpoint, row.token, row.host, row.affinity, clock);
    EXPECT_EQ(r.extended, row.extended);
    EXPECT_EQ(r.expiredWorkers, row.lapsed ? std::vector<std::string>{first->ID} : std::vector<std::string>{});
    EXPECT_EQ(registry.Workers.size(), 1u);
    const WorkerRegistration& held = registry.Workers.at(first->ID);
    if (row.extended) {
      EXPECT_EQ(r.registration.ID, first->ID);
      // The first expiry, at 60 s, is long past by now, so only the renewed one, at 50 + 60 = 110
      // s, can keep the worker alive. The clock stands exactly on it, which still counts as held.
      clock.Advance(workerRegistrationTTL);  // 60 s from the renewal, 110 s from the registration
      EXPECT_FALSE(held.IsExpired(clock));
      EXPECT_EQ(registry.FirstExpiredWorker(clock), "");
    } else if (row.lapsed) {
      EXPECT_TRUE(held.IsExpired(clock));
      EXPECT_EQ(registry.FirstExpiredWorker(clock), first->ID);
    } else {
      // Still at 50 s, before the original expiry at 60 s.
      EXPECT_FALSE(held.IsExpired(clock));
    }
  }
}

TEST(WorkerRegistry, ALapsedRegistrationIsListedOnlyOnceAndTheLastOfSeveralMatchesIsReturned) {
  ManualClock clock;
  WorkerRegistry registry;
  auto old = registry.Register("http://w1:8729", "t1", "", "", clock);
  ASSERT_TRUE(old);
  // The token differs, so the first call clears the expiry and lists the worker. The same call
  // again finds no expiry to clear and lists nothing, though the entry remains in the map.
  EXPECT_EQ(registry.extendWorkerExpiration("http://w1:8729", "t2", "", "", clock).expiredWorkers,
            std::vector<std::string>{old->ID});
  EXPECT_TRUE(registry.extendWorkerExpiration("http://w1:8729", "t2", "", "", clock).expiredWorkers.empty());
  EXPECT_EQ(registry.Workers.size(), 1u);

  registry.Workers.clear();
  // Fixed IDs are needed here: Register draws random ones, and the test relies on "b" coming after
  // "a" in the map.
  registry.Workers["a"] = Valid("a");
  registry.Workers["b"] = Valid("b");
  // The empty token, host ID and affinity equal the empty fields that Valid leaves. Both entries
  // start without an expiry, so this also shows that a matching renewal revives a lapsed
  // registration.
  auto r = registry.extendWorkerExpiration("http://w1:8729", "", "", "", clock);
  EXPECT_TRUE(r.extended);
  EXPECT_EQ(r.registration.ID, "b");
  EXPECT_FALSE(registry.Workers.at("a").IsExpired(clock));
  EXPECT_FALSE(registry.Workers.at("b").IsExpired(clock));
}

TEST(WorkerRegistration, IsSameHostByHostIdElseByTheEndpointsHostName) {
  // Each row is checked against a registration whose host ID is "host-1". Any other ID, or none,
  // leaves the decision to the endpoint's host name, which is compared with regard to case.
  const struct {
    std::string endpoint, hostName, hostID;
    bool want;
  } table[] = {
      {"http://w1:8729", "other", "host-1", true},  // same host ID
      {"http://w1:8729", "w1", "host-2", true},     // other ID, same name
      {"http://w1:8729", "w1", "", true},           // no ID: names only
      {"http://w1:8729", "w1:8729", "", false},     // the port is no part of the name
      {"http://[::1]:8729", "::1", "", true},       // IPv6 without brackets
      {"http://[::1]:8729", "[::1]", "", false},   {"http://W1:8729", "w1", "", false},    // exactly
      {"http://w1:8729", "w2", "", false},         {"http://w 1:8729", "w 1", "", false},  // no URL
  };
  for (const auto& row : table) {
    WorkerRegistration w{.Endpoint = row.endpoint, .HostID = "host-1"};
    EXPECT_EQ(w.IsSameHost(row.hostName, row.hostID), row.want) << row.endpoint << " " << row.hostName;
  }
}

TEST(WorkerRegistry, AWorkerClientReachesTheWorkerWithItsTokenAndHostId) {
  // The server is given a pointer to worker, so worker is declared first and thereby destroyed
  // last.
  server::testing::RecordingWorker worker;
  server::testing::RunningServer srv({.Worker = &worker}, {.Role = syncapi::RoleWorker, .BearerToken = "tok-A"});
  ASSERT_TRUE(srv.listening());
  WorkerRegistry registry;
  // Neither entry has an expiry, and making a client does not ask for one. A and B point at the
  // same server, so B's refusal below is down to its token.
  registry.Workers["A"] = {.ID = "A", .Endpoint = srv.Url(""), .Token = "tok-A", .ServerID = "1", .HostID = "h"};
  registry.Workers["B"] = {.ID = "B", .Endpoint = srv.Url(""), .Token = "wrong", .ServerID = "2"};

  auto client = registry.CreateWorkerClient("A", "");
  ASSERT_TRUE(client) << client.error().Message();
  // The client must list the registered endpoint and no other.
  EXPECT_EQ((*client)->Endpoint().Entries(), std::vector<std::string>{srv.Url("")});
  auto role = (*client)->Role(Background());
  ASSERT_TRUE(role) << role.error().Message();
  EXPECT_EQ(*role, syncapi::RoleWorker);

  // Making B's client succeeds because the token is not checked at that point; the server refuses
  // it when Role is called.
  auto refused = (*registry.CreateWorkerClient("B", ""))->Role(Background());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(syncapi::IsUnauthorized(refused.error())) << refused.error().Message();

  // An ID that is not in the map fails at the lookup, before any client is made.
  auto unknown = registry.CreateWorkerClient("C", "");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(syncapi::IsNotFound(unknown.error()));
}

}  // namespace
}  // namespace corvanesync::syncmaster
