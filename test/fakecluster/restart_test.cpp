/*
 * Restarts servers of a simulated cluster in place and checks what each keeps (port, data, log)
 * and what it loses (requests in flight, cursors, replication batches). Each test gets a cluster
 * of its own from the fixture, acts over HTTP as a client would, and reads the cluster's objects
 * directly where a reply would not show the state. The last test drives the same faults through
 * the control server's routes and checks their effect on the cluster, including the statuses for
 * names and indexes that do not exist.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakecluster/control.h"
#include "fakecluster/fakecluster.h"
#include "fakecluster/test_client.h"

namespace corvanesync::fakecluster {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::Client;
using testing::Eventually;

// A restart in place and the control routes that trigger it (and the other
// faults) for a cluster run as its own process.
class RestartTest : public ::testing::Test {
 protected:
  // Two coordinators let a test restart one and compare it with the other. Two agents make 1 a
  // valid leader index and 2 the first invalid one.
  void SetUp() override {
    ClusterOptions opts;
    opts.coordinators = 2;
    opts.agents = 2;
    opts.dbservers = 1;
    cluster_ = Cluster::Start(opts).value();
  }

  // Sends with the cluster's own authorization. A transport failure is recorded against the path
  // and yields a default reply, so the caller's checks still run instead of reading an empty
  // result.
  testing::Reply Do(const std::string& base, std::string method, const std::string& path, std::string body = {}) {
    auto r = client_.Send(std::move(method), base + path, cluster_->AuthorizationHeader(), std::move(body));
    EXPECT_TRUE(r) << path;
    return r ? *r : testing::Reply{};
  }
  std::string Coordinator(size_t i) { return cluster_->endpoints()[i]; }
  std::string DBServer() { return cluster_->urls(Role::kDBServer)[0]; }
  // The outer array holds one read and the inner one its paths, so the answer is element 0, nested
  // by the path's segments. The last step picks the DB server by its ID.
  Json RebootId() {
    const std::string id = cluster_->server(Role::kDBServer, 0).server_id();
    return cluster_->agency()
        .Read(Json::array({Json::array({"/corvane/Current/ServersKnown"})}))
        .value()[0]["corvane"]["Current"]["ServersKnown"][id]["rebootId"];
  }

  std::unique_ptr<Cluster> cluster_;
  Client client_;
};

TEST_F(RestartTest, ARestartCutsTheRequestInFlightAndServesTheSamePortWithTheDataKept) {
  ASSERT_EQ(Do(Coordinator(0), "POST", "/_api/database", R"({"name":"kept"})").status, 201);
  Endpoint& c0 = cluster_->coordinator(0);
  const int port = c0.port();
  // Limited to one request, so that the same path is answered again after the restart.
  c0.InjectFault(Fault::Hang().OnPath("/_api/version").Times(1));
  // The outer optional tells a request that has not ended from one that ended with an error. The
  // thread writes it, and the test reads it only after the join.
  std::optional<Result<testing::Reply>> cut;
  std::atomic<bool> ended{false};
  // Its own timeout is far beyond the wait for its end below. It goes on a
  // connection of its own: the transport sends a request again, on a new
  // connection, when a reused one dies before any answer, and that second
  // try could reach the restarted server.
  Client fresh;
  // Declared after everything it captures by reference, so an early return from a failed ASSERT
  // joins the thread before those locals are destroyed.
  std::jthread inFlight([&] {
    cut = fresh.Send("GET", Coordinator(0) + "/_api/version", cluster_->AuthorizationHeader(), {}, 60s);
    ended.store(true);
  });
  // The fault is used up once the request hangs on it.
  ASSERT_TRUE(Eventually([&] { return c0.pending_faults() == 0; }));
  ASSERT_TRUE(c0.Restart());
  EXPECT_TRUE(Eventually([&] { return ended.load(); }, 10s)) << "the restart did not cut the request";
  inFlight.join();
  ASSERT_TRUE(cut.has_value());
  // The streamed message is evaluated only when the check fails, which is when there is a reply to
  // read the status from.
  EXPECT_FALSE(*cut) << "the request in flight was answered " << (*cut)->status;
  EXPECT_EQ(c0.port(), port);
  EXPECT_TRUE(c0.listening());
  EXPECT_EQ(Do(Coordinator(0), "GET", "/_api/version").status, 200);
  EXPECT_EQ(Do(Coordinator(0), "GET", "/_db/kept/_api/database/current").status, 200);
}

TEST_F(RestartTest, ACoordinatorLosesItsCursorsAndNoOtherDoes) {
  ASSERT_EQ(Do(Coordinator(0), "POST", "/_api/collection", R"({"name":"c"})").status, 200);
  ASSERT_EQ(Do(Coordinator(0), "POST", "/_api/document/c", R"([{"_key":"a"},{"_key":"b"}])").status, 202);
  // Two documents at a batch size of 1 leave one still to fetch, so both cursors stay open on
  // their coordinators across the restart.
  const std::string query = R"({"query":"FOR d IN @@c RETURN d","bindVars":{"@c":"c"},"batchSize":1})";
  const std::string lost = Do(Coordinator(0), "POST", "/_api/cursor", query).json()["id"];
  const std::string kept = Do(Coordinator(1), "POST", "/_api/cursor", query).json()["id"];
  ASSERT_TRUE(cluster_->coordinator(0).Restart());
  const auto gone = Do(Coordinator(0), "POST", "/_api/cursor/" + lost);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json()["errorNum"], 1600);
  EXPECT_EQ(Do(Coordinator(1), "POST", "/_api/cursor/" + kept).status, 200);
}

TEST_F(RestartTest, ADBServerLosesItsBatchesAndItsRebootIdRisesWithItsLogKept) {
  ASSERT_EQ(Do(Coordinator(0), "POST", "/_api/collection", R"({"name":"c"})").status, 200);
  ASSERT_EQ(Do(Coordinator(0), "POST", "/_api/document/c", R"([{"_key":"a"}])").status, 202);
  const auto batch = Do(DBServer(), "POST", "/_api/replication/batch?serverId=7", R"({"ttl":30})").json();
  const std::string id = batch["id"];
  EXPECT_EQ(RebootId(), 1);
  // Read before the restart: an equal last index afterwards shows that the log was neither emptied
  // nor added to.
  const uint64_t logged = cluster_->documents().Log(cluster_->server(Role::kDBServer, 0).server_id()).LastIndex();

  ASSERT_TRUE(cluster_->server(Role::kDBServer, 0).Restart());
  // Extending the batch with the same server ID fails because the batch itself is gone; the tail
  // request below shows that the server does answer.
  EXPECT_EQ(Do(DBServer(), "PUT", "/_api/replication/batch/" + id + "?serverId=7", R"({"ttl":30})").status, 404);
  EXPECT_EQ(RebootId(), 2);
  EXPECT_EQ(cluster_->documents().Log(cluster_->server(Role::kDBServer, 0).server_id()).LastIndex(), logged);
  EXPECT_EQ(Do(DBServer(), "GET", "/_api/wal/tail?from=0").status, 200);
}

TEST_F(RestartTest, TheControlRoutesTriggerFaultsOnTheNamedServers) {
  auto control = Control::Start(*cluster_, "127.0.0.1").value();
  // Control requests are sent without the cluster's authorization, unlike those made through Do.
  auto post = [&](const std::string& path) { return client_.Send("POST", control->url() + path).value().status; };
  Endpoint& c1 = cluster_->coordinator(1);

  EXPECT_EQ(post("/refuse/coordinator-1"), 204);
  EXPECT_FALSE(c1.listening());
  EXPECT_FALSE(client_.Send("GET", Coordinator(1) + "/_api/version", cluster_->AuthorizationHeader()));
  EXPECT_EQ(post("/clear/coordinator-1"), 204);
  EXPECT_EQ(Do(Coordinator(1), "GET", "/_api/version").status, 200);

  EXPECT_EQ(post("/restart/dbserver-0"), 204);
  EXPECT_EQ(RebootId(), 2);

  EXPECT_EQ(post("/leader/1"), 204);
  EXPECT_EQ(cluster_->agency_leader(), 1);
  // With two agents only 0 and 1 are valid. "1x" checks that a number followed by other text is
  // refused, not read as 1, and the leader must still be 1 afterwards.
  for (const char* bad : {"/leader/2", "/leader/-1", "/leader/x", "/leader/1x"}) EXPECT_EQ(post(bad), 400) << bad;
  EXPECT_EQ(cluster_->agency_leader(), 1);

  ASSERT_EQ(Do(Coordinator(0), "POST", "/_api/collection", R"({"name":"c"})").status, 200);
  ASSERT_EQ(Do(Coordinator(0), "POST", "/_api/document/c", R"([{"_key":"a"},{"_key":"b"}])").status, 202);
  const auto& log = cluster_->documents().Log(cluster_->server(Role::kDBServer, 0).server_id());
  const uint64_t last = log.LastIndex();
  // With a single entry, a drop that did nothing would look the same as one that keeps the last
  // entry.
  ASSERT_GT(last, 1u);
  EXPECT_EQ(post("/wal/drop"), 204);
  ASSERT_EQ(log.Since(0).size(), 1u);
  EXPECT_EQ(log.Since(0).front().index, last);
  const auto tail = Do(DBServer(), "GET", "/_api/wal/tail?from=0");
  // Index 0 lies before the one entry left, so the tail has to report that the requested start is
  // no longer present.
  EXPECT_EQ(tail.header.Get("x-corvane-replication-frompresent"), "false");

  for (const char* unknown : {"/restart/coordinator-9", "/refuse/nobody", "/clear/agent-7"}) {
    EXPECT_EQ(post(unknown), 404) << unknown;
  }
  // The server exists here; it is the action that is unknown.
  EXPECT_EQ(post("/reboot/coordinator-0"), 404);
}

}  // namespace
}  // namespace corvanesync::fakecluster
