// The REST client against the real sync server, whose master and worker
// record every call with the arguments the handlers decoded.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/os/test_util.h"
#include "syncapi/client/rest_client.h"
#include "syncapi/client/rest_client_impl.h"
#include "syncapi/client/rest_client_testing.h"
#include "syncapi/errors.h"
#include "syncapi/server/testing.h"

namespace corvanesync::syncapi {
namespace {

using server::testing::J;
using server::testing::RecordingMaster;
using server::testing::RecordingWorker;
using server::testing::RunningServer;

// One row of the call table: an operation to run through the client, and the text it must leave in
// the server's log. The lambdas capture the test's locals by reference, so a row may only run
// while those locals are alive; Check runs the rows within the statement that builds them.
struct RoundTrip {
  std::function<corvanesync::Status()> call;
  // The call the server's operation set received; a text ending in ","
  // is a prefix (the rest tells who called).
  std::string received;
};

// Turns a Result of whatever type into a plain Status, so that operations with different results
// fit RoundTrip::call. The value is thrown away but an error is kept, so an answer that the client
// cannot decode still fails the row.
template <class T>
corvanesync::Status Drop(Result<T> r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// Runs the trips in order and takes the log after each, so a row is compared only with what its
// own call caused. ASSERT leaves just this function: after a failed row the remaining rows are
// skipped, while the test that called Check goes on with its next statement.
void Check(server::testing::CallLog& log, const std::vector<RoundTrip>& trips) {
  for (const RoundTrip& trip : trips) {
    SCOPED_TRACE(trip.received);
    auto done = trip.call();
    ASSERT_TRUE(done) << done.error().Message();
    const std::vector<std::string> calls = log.Take();
    // Exactly one entry: a request that reached the operations twice, or not at all, fails here.
    // The check also guards calls[0] below.
    ASSERT_EQ(calls.size(), 1u);
    // For example "CommitDirectMQMessage(ch a/b,42," accepts whatever follows the offset. A
    // complete expected text ends in ")", so the trailing comma cannot be mistaken for one.
    if (trip.received.ends_with(",")) {
      EXPECT_TRUE(calls[0].starts_with(trip.received)) << calls[0];
    } else {
      EXPECT_EQ(calls[0], trip.received);
    }
  }
}

TEST(RestClientEndToEnd, EveryMasterOperationArrivesWithItsArguments) {
  RecordingMaster recording;
  // The server holds a pointer to `recording`, which is therefore declared first: locals are
  // destroyed in reverse order, so the server goes before the master it calls. The JWT secret must
  // equal the one given to the client below.
  RunningServer srv({.Master = &recording}, {.DisableTLS = true, .Role = RoleMaster, .JWTSecret = "jwt-secret"});
  ASSERT_TRUE(srv.listening());
  auto made = NewCorvaneSyncClient({srv.Url("")}, false, true, nullptr, {.JWTSecret = "jwt-secret"});
  ASSERT_TRUE(made);
  // The first star opens the Result, the second the shared pointer in it. The reference stays
  // valid because `made` lives until the end of the test.
  API& api = **made;
  auto m = api.Master();
  const Context ctx = Background();
  // Names with blanks, slashes and dots arrive as they were given.
  const std::string ch = "ch a/b", db = "d b/1", col = "c/2", id = "r/1";

  // The requests below each get a field set, so that a body lost on the way and read as an empty
  // request would not match. The expected text is built with J from the same object that is sent.
  SynchronizationRequest sync;
  sync.Source = Endpoint({"http://src:8629"});
  CancelSynchronizationRequest cancel;
  cancel.Force = true;
  OutgoingSynchronizationRequest outgoing;
  outgoing.ID = "remote";
  const OutgoingSynchronizeShardRequest channels{.Channels = {.Control = "ctl", .Data = "dat"}};
  const ShardStatusEntries entries(1);
  TaskCompletedRequest completed;
  completed.Error = true;
  UpdateIncomingSynchronizationStatusRequest update;
  update.TotalNumberOfShards = 7;
  UpdateMQConfigRequest mq;
  mq.ID = "mq1";
  // Durations show up in the log as nanoseconds: these 3 seconds are the 3000000000 in the three
  // checksum rows, as 2 seconds are 2000000000 for SetMessageTimeout.
  const ChecksumSynchronizationRequestOptions options{.Timeout = std::chrono::seconds(3)};
  // Reads the passed-on answer to its end and discards it. An error while reading becomes the
  // sink's result, and so is not lost. The body has to be read here, since it is only available
  // within the call.
  const RawAnswerSink drain = [](const RawAnswer&, http::BodyReader& body) -> corvanesync::Status {
    (void)CS_TRY(http::ReadAll(body));
    return Ok();
  };

  // The names are chosen to break a badly built path: unescaped, "r/1" would become two segments,
  // and the task ID ".." a step up. The expected texts hold the plain names, as they look after
  // the server has decoded them. When the database name is empty, the collection and shard are not
  // passed on either: the call with `col` and 3 arrives as "(ch a/b,,,0)".
  Check(recording.log,
        {
            {[&] { return api.Health(ctx); }, "Health()"},
            {[&] { return m->CancelOutgoingSynchronization(ctx, id, "readonly"); },
             "CancelOutgoingSynchronization(r/1,readonly)"},
            {[&] { return m->CancelOutgoingSynchronizationBarrier(ctx, id); },
             "CancelOutgoingSynchronizationBarrier(r/1)"},
            {[&] { return m->CancelOutgoingSynchronizeShard(ctx, id, db, col, 2); },
             "CancelOutgoingSynchronizeShard(r/1,d b/1,c/2,2)"},
            {[&] { return Drop(m->CancelSynchronization(ctx, cancel)); }, "CancelSynchronization(" + J(cancel) + ")"},
            {[&] { return m->CancelSynchronizationBarrier(ctx); }, "CancelSynchronizationBarrier()"},
            {[&] { return m->CancelSynchronizeShard(ctx, db, col, 0); }, "CancelSynchronizeShard(d b/1,c/2,0)"},
            {[&] { return Drop(m->ChannelPrefix(ctx)); }, "ChannelPrefix()"},
            {[&] { return Drop(m->CheckCompatibility(ctx, sync)); }, "CheckCompatibility(" + J(sync) + ")"},
            {[&] { return Drop(m->CloneDirectMQToken(ctx, "tk")); }, "CloneDirectMQToken(tk)"},
            {[&] { return m->CommitDirectMQMessage(ctx, ch, 42); }, "CommitDirectMQMessage(ch a/b,42,"},
            {[&] { return Drop(m->ConfigureWorker(ctx, "http://w:1")); }, "ConfigureWorker(http://w:1)"},
            {[&] { return Drop(m->CreateMessageQueueConfig(ctx)); }, "CreateMessageQueueConfig()"},
            {[&] { return m->CreateOutgoingSynchronizationBarrier(ctx, id); },
             "CreateOutgoingSynchronizationBarrier(r/1)"},
            {[&] { return m->CreateSynchronizationBarrier(ctx); }, "CreateSynchronizationBarrier()"},
            {[&] { return Drop(m->GetChecksumIndexesSynchronization(ctx, db, col, options)); },
             "GetChecksumIndexesSynchronization(d b/1,c/2,3000000000)"},
            {[&] { return Drop(m->GetChecksumShardSynchronization(ctx, db, col, 5, options)); },
             "GetChecksumShardSynchronization(d b/1,c/2,5,3000000000)"},
            {[&] { return Drop(m->GetChecksumViewSynchronization(ctx, db, "v/3", options)); },
             "GetChecksumViewSynchronization(d b/1,v/3,3000000000)"},
            {[&] { return Drop(m->GetClusterConfiguration(ctx)); }, "GetClusterConfiguration()"},
            {[&] { return Drop(m->GetDataCentersInfo(ctx)); }, "GetDataCentersInfo()"},
            // A master passes the fetch answer on unread.
            {[&] { return Drop(m->GetDirectMQMessages(ctx, ch)); }, "GetDirectMQMessagesRaw(ch a/b,"},
            {[&] { return api.GetDirectMQMessagesRaw(ctx, ch, drain); }, "GetDirectMQMessagesRaw(ch a/b,"},
            {[&] { return Drop(m->GetDirectMQTopicEndpoint(ctx, ch, db, col, 3)); },
             "GetDirectMQTopicEndpoint(ch a/b,d b/1,c/2,3)"},
            {[&] { return Drop(m->GetDirectMQTopicEndpoint(ctx, ch, "", col, 3)); },
             "GetDirectMQTopicEndpoint(ch a/b,,,0)"},
            {[&] { return Drop(m->GetEndpoints(ctx, true)); }, "GetEndpoints(true)"},
            {[&] { return Drop(m->GetLeaderEndpoint(ctx)); }, "GetLeaderEndpoint()"},
            {[&] { return Drop(m->GetMessageTimeout(ctx)); }, "GetMessageTimeout()"},
            {[&] { return Drop(m->GetSynchronizationBarrierStatus(ctx)); }, "GetSynchronizationBarrierStatus()"},
            {[&] { return Drop(m->IsChannelRelevant(ctx, ch)); }, "IsChannelRelevant(ch a/b)"},
            {[&] { return Drop(m->Masters(ctx)); }, "Masters()"},
            {[&] { return m->OutgoingResetShardSynchronization(ctx, id, db, col, 1, "ctl", "dat"); },
             "OutgoingResetShardSynchronization(r/1,d b/1,c/2,1,ctl,dat)"},
            {[&] { return Drop(m->OutgoingSynchronization(ctx, outgoing)); },
             "OutgoingSynchronization(" + J(outgoing) + ")"},
            {[&] { return m->OutgoingSynchronizeShard(ctx, id, db, col, 1, channels); },
             "OutgoingSynchronizeShard(r/1,d b/1,c/2,1," + J(channels) + ")"},
            {[&] { return m->OutgoingSynchronizeShardStatus(ctx, entries); },
             "OutgoingSynchronizeShardStatus(" + J(entries) + ")"},
            {[&] { return Drop(m->RegisterWorker(ctx, "http://w:1", "tk", "h", "a")); },
             "RegisterWorker(http://w:1,tk,h,a)"},
            {[&] { return Drop(m->RegisteredWorker(ctx, "w/1")); }, "RegisteredWorker(w/1)"},
            {[&] { return Drop(m->RegisteredWorkers(ctx)); }, "RegisteredWorkers()"},
            {[&] { return Drop(m->RenewDirectMQToken(ctx, "tk")); }, "RenewDirectMQToken(tk)"},
            {[&] { return m->ResetShardSynchronization(ctx, db, col, 4); }, "ResetShardSynchronization(d b/1,c/2,4)"},
            {[&] { return m->SetMessageTimeout(ctx, std::chrono::seconds(2)); }, "SetMessageTimeout(2000000000)"},
            {[&] { return Drop(m->Status(ctx, GetSyncStatusDetails("short"))); }, "Status(short)"},
            {[&] { return m->Synchronize(ctx, sync); }, "Synchronize(" + J(sync) + ")"},
            {[&] { return m->SynchronizeShard(ctx, db, col, 0); }, "SynchronizeShard(d b/1,c/2,0)"},
            {[&] { return m->SynchronizeShardStatus(ctx, entries); }, "SynchronizeShardStatus(" + J(entries) + ")"},
            {[&] { return Drop(m->Task(ctx, "..")); }, "Task(..)"},
            {[&] { return m->TaskCompleted(ctx, "t/1", completed); }, "TaskCompleted(t/1," + J(completed) + ")"},
            {[&] { return Drop(m->Tasks(ctx)); }, "Tasks()"},
            {[&] { return Drop(m->TasksByChannel(ctx, ch)); }, "TasksByChannel(ch a/b)"},
            {[&] { return m->UnregisterWorker(ctx, "w/1"); }, "UnregisterWorker(w/1)"},
            {[&] { return m->UpdateIncomingSynchronizationStatus(ctx, update); },
             "UpdateIncomingSynchronizationStatus(" + J(update) + ")"},
            {[&] { return m->UpdateMessageQueue(ctx, mq); }, "UpdateMessageQueue(" + J(mq) + ")"},
        });

  // Version and Role are judged by their answers alone; the log is not looked at for them. The
  // role must be the one set in the server's configuration above.
  auto version = api.Version(ctx);
  ASSERT_TRUE(version) << version.error().Message();
  auto role = api.Role(ctx);
  ASSERT_TRUE(role);
  EXPECT_TRUE(role->IsMaster());
  // The table drops the results, so this row checks that a value also makes the way back. On an
  // error value_or gives "", which differs from "prefix-" and fails the comparison.
  EXPECT_EQ(m->ChannelPrefix(ctx).value_or(""), "prefix-");
}

TEST(RestClientEndToEnd, EveryWorkerOperationArrivesWithItsArguments) {
  RecordingWorker recording;
  // The same text as the bearer token that the client below sends, because the worker is asked to
  // judge that token on the direct-queue routes.
  recording.channel_token = "wt";
  // The worker is served with a bearer token where the master test uses a JWT secret; server and
  // client must again agree on it. As there, `recording` is declared first so that it outlives the
  // server.
  RunningServer srv({.Worker = &recording}, {.DisableTLS = true, .Role = RoleWorker, .BearerToken = "wt"});
  ASSERT_TRUE(srv.listening());
  auto made = NewCorvaneSyncClient({srv.Url("")}, true, true, nullptr, {.BearerToken = "wt"});
  ASSERT_TRUE(made);
  auto w = (*made)->Worker();
  const Context ctx = Background();
  StartTaskRequest start;
  start.ID = "t1";

  // Only operations that leave a single log entry can go through Check. The two direct-queue calls
  // leave two entries each and are therefore run in a loop of their own.
  Check(recording.log, {
                           {[&] { return w->Configure(ctx, "secret"); }, "Configure(secret)"},
                           {[&] { return w->SetDirectMQTopicToken(ctx, "ch a/b", "tk", std::chrono::seconds(1)); },
                            "SetDirectMQTopicToken(ch a/b,tk,1000000000)"},
                           {[&] { return w->StartTask(ctx, start); }, "StartTask(" + J(start) + ")"},
                           {[&] { return w->StopTask(ctx, "t/1"); }, "StopTask(t/1)"},
                       });
  // The direct-queue routes ask the worker about the token first.
  for (const auto& call :
       std::vector<std::function<corvanesync::Status()>>{[&] { return w->CommitDirectMQMessage(ctx, "ch a/b", 7); },
                                                         [&] { return Drop(w->GetDirectMQMessages(ctx, "ch a/b")); }}) {
    auto done = call();
    ASSERT_TRUE(done) << done.error().Message();
    const std::vector<std::string> calls = recording.log.Take();
    // One entry for the token question and one for the operation itself. Only the order and the
    // text of the first are checked; the second is merely counted.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "IsDirectMQTokenValid(ch a/b)");
  }
  auto role = (*made)->Role(ctx);
  ASSERT_TRUE(role);
  EXPECT_TRUE(role->IsWorker());
}

TEST(RestClientEndToEnd, TheServersErrorsKeepTheirCodeAndText) {
  RecordingMaster recording;
  // Wrap puts its text in front of the wrapped error's, which gives the "no such task: not found"
  // expected below. With `fail` set, the master's operations return this error instead of a
  // result.
  recording.fail = errors::Wrap(NotFoundError(), "no such task");
  RunningServer srv({.Master = &recording}, {.DisableTLS = true, .Role = RoleMaster, .JWTSecret = "jwt-secret"});
  ASSERT_TRUE(srv.listening());
  auto made = NewCorvaneSyncClient({srv.Url("")}, false, true, nullptr, {.JWTSecret = "jwt-secret"});
  ASSERT_TRUE(made);
  auto task = (*made)->Master()->Task(Background(), "t1");
  ASSERT_FALSE(task);
  // The client has only the HTTP answer to go by, so the kind of error and its text must both have
  // travelled in it. The kind matters to callers that branch on IsNotFound, the text to whoever
  // reads the message.
  EXPECT_TRUE(IsNotFound(task.error()));
  EXPECT_EQ(task.error().Message(), "no such task: not found");

  // A second client for the same running server, differing from the first only in its secret, so
  // the refusal can have no other cause.
  auto wrongSecret = NewCorvaneSyncClient({srv.Url("")}, false, true, nullptr, {.JWTSecret = "other"});
  ASSERT_TRUE(wrongSecret);
  // A route that only a JWT opens (without TLS the server admits every
  // caller on the client-certificate routes).
  auto refused = (*wrongSecret)->Master()->IsChannelRelevant(Background(), "c");
  ASSERT_FALSE(refused);
  // `recording.fail` is still set, so a request that was let through would fail as well, but as
  // "not found". Checking for the unauthorized kind, not just for a failure, is what tells the two
  // apart.
  EXPECT_TRUE(IsUnauthorized(refused.error())) << refused.error().Message();
}

// A served master at `address` (a held port), as the agent serves one:
// plain HTTP, credentials needed. Its operations fail with `fail` when set.
struct ServedMaster {
  // The master gets its endpoints and error before the server is created, so that even the first
  // request sees them. The server then keeps the address of the member `master`, so a ServedMaster
  // must stay where it was built; a list of them has to hold pointers, as the last test does.
  ServedMaster(const std::string& address, const std::string& secret, Endpoint endpoints, Error fail = {}) {
    master.endpoints = std::move(endpoints);
    master.fail = std::move(fail);
    server = std::make_unique<RunningServer>(server::ServerDependencies{.Master = &master},
                                             server::ServerConfig{.DisableTLS = true,
                                                                  .InProcessOnlyWithoutTLS = true,
                                                                  .Address = address,
                                                                  .Role = RoleMaster,
                                                                  .JWTSecret = secret});
  }
  // Declared before `server`, so it is destroyed after it and the running server never points to a
  // dead master.
  RecordingMaster master;
  std::unique_ptr<RunningServer> server;
};

// An address where nothing serves until a test starts a ServedMaster on it. The tests count on a
// different port from each call, since every address stands for another master.
std::string HeldAddress() { return "127.0.0.1:" + std::to_string(os::testing::UnusedLoopbackPort()); }

// Each case takes the client through three lists, ends the master it follows and then synchronizes
// once more. By then the current list is useless, and the client falls back on masters named
// earlier, the most recently named first: `lastURL`, then `olderURL`. Whether it stops at the
// first of them is what the cases vary.
TEST(RestClientEndToEnd, OfTheMastersKnownBeforeOnlyOneOfTheClustersOwnIsFollowed) {
  const std::string kSecret = "jwt-secret";
  struct Case {
    std::string name;
    // What now serves at the address that was named last.
    std::string secret;
    // Whether that master's own list contains the address it was asked at. An earlier master that
    // names only other addresses is passed over.
    bool namesItself;
    // Whether the client ends up with the last master; if not, it must go on to the older one.
    bool followed;
  };
  // The second and third rows each change one thing against the first, the secret or the announced
  // address, so each shows that this condition alone is enough for a master to be passed over.
  const std::vector<Case> cases = {
      {"a master of the cluster", kSecret, true, true},
      {"a master of another cluster", "another-secret", true, false},
      {"a master that goes by another address", kSecret, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string olderAddress = HeldAddress(), lastAddress = HeldAddress();
    const std::string olderURL = "http://" + olderAddress, lastURL = "http://" + lastAddress;

    // The master the client follows named another beside itself, then a
    // third, then itself alone.
    testing::ScriptedEndpoint followed({});
    const std::string followedURL = followed.Url();
    auto made = NewCorvaneSyncClient({followedURL}, false, true, nullptr, {.JWTSecret = kSecret});
    ASSERT_TRUE(made);
    API& client = **made;
    // Each list differs from the one before, so every synchronization must report a change. The
    // final list without `lastURL` is needed: otherwise that address would still be in the current
    // list and be asked as a member of it, not as an earlier master.
    for (const Endpoint& list :
         {Endpoint{followedURL, olderURL}, Endpoint{followedURL, lastURL}, Endpoint{followedURL}}) {
      followed.Script({testing::EndpointsAnswer(list)});
      auto changed = client.SynchronizeMasterEndpoints(Background());
      ASSERT_TRUE(changed && *changed);
    }

    // It ended; at the older address a master of the cluster serves, and
    // at the last one, asked first, the case's.
    followed.Stop();
    ServedMaster older(olderAddress, kSecret, {olderURL});
    // With `namesItself` false it announces an address other than the one it serves at. Both
    // servers must be listening before the client synchronizes, or the older one could be chosen
    // merely because the last was not up yet.
    ServedMaster last(lastAddress, c.secret, c.namesItself ? Endpoint{lastURL} : Endpoint{"http://127.0.0.1:1"});
    ASSERT_TRUE(older.server->listening() && last.server->listening());
    auto changed = client.SynchronizeMasterEndpoints(Background());
    ASSERT_TRUE(changed) << changed.error().Message();
    EXPECT_TRUE(*changed);
    // The client takes over the list of the master it settled on as it is, with nothing left of
    // the old one: a single URL in either case.
    EXPECT_EQ(client.Endpoint(), c.followed ? Endpoint{lastURL} : Endpoint{olderURL});
  }
}

// Masters announce their own addresses, never the service address in front
// of them that a client may be given: when every master has moved, that
// address still leads to them, however many lists came between.
TEST(RestClientEndToEnd, AClientGivenTheServiceAddressFindsMastersThatAllMoved) {
  const std::string kSecret = "jwt-secret";
  // The second round uses 8 + 2 = 10 lists, each naming a new address that is soon gone. That is
  // more than the client keeps of earlier masters, so the service address would have been pushed
  // out if it were counted among them.
  for (const size_t lists : {size_t{1}, kEarlierMasterURLs + 2}) {
    SCOPED_TRACE(lists);
    const std::string serviceAddress = HeldAddress(), serviceURL = "http://" + serviceAddress;
    auto made = NewCorvaneSyncClient({serviceURL}, false, true, nullptr, {.JWTSecret = kSecret});
    ASSERT_TRUE(made);
    API& client = **made;

    // Through the service address the client learns of `first`, which
    // then names masters beside itself that come and go.
    testing::ScriptedEndpoint first({});
    const std::string firstURL = first.Url();
    {
      // The service names `first` and an unused address but not itself, so the service address
      // leaves the client's current list. The block ends this server, and the address is free to
      // be served again further down.
      const ServedMaster service(serviceAddress, kSecret, {firstURL, "http://" + HeldAddress()});
      ASSERT_TRUE(service.server->listening());
      auto changed = client.SynchronizeMasterEndpoints(Background());
      ASSERT_TRUE(changed && *changed) << (changed ? "" : changed.error().Message());
    }
    // Starts at 1 because the service's answer was the first list; with `lists` equal to 1 the
    // loop does not run.
    for (size_t i = 1; i < lists; ++i) {
      first.Script({testing::EndpointsAnswer({firstURL, "http://" + HeldAddress()})});
      auto changed = client.SynchronizeMasterEndpoints(Background());
      ASSERT_TRUE(changed && *changed);
    }

    // Every master moved: the one master now serves at a new address, and
    // the service address leads to it (an empty list leads nowhere).
    first.Stop();
    // The client is never told this address directly. It can only learn it through the service
    // address.
    const std::string movedAddress = HeldAddress(), movedURL = "http://" + movedAddress;
    const ServedMaster moved(movedAddress, kSecret, {movedURL});
    const Endpoint before = client.Endpoint();
    {
      // An answer without any endpoints must not be adopted, as the client would then have nobody
      // left to ask. The block again frees the address for the next server.
      const ServedMaster service(serviceAddress, kSecret, Endpoint{});
      ASSERT_TRUE(service.server->listening());
      // This tests the Result itself, so it demands an error; a successful "nothing changed" would
      // fail here. The next line checks that the failed attempt left the list as it was.
      EXPECT_FALSE(client.SynchronizeMasterEndpoints(Background()));
      EXPECT_EQ(client.Endpoint(), before);
    }
    // The service still does not name itself, which would rule out an earlier master. It is
    // accepted because the client was given this address, and for those the list of any master
    // will do.
    const ServedMaster service(serviceAddress, kSecret, {movedURL});
    ASSERT_TRUE(moved.server->listening() && service.server->listening());
    auto changed = client.SynchronizeMasterEndpoints(Background());
    ASSERT_TRUE(changed) << changed.error().Message();
    EXPECT_TRUE(*changed);
    EXPECT_EQ(client.Endpoint(), Endpoint{movedURL});
  }
}

TEST(RestClientEndToEnd, AClientKeepsAFewOfTheMastersKnownBefore) {
  const std::string kSecret = "jwt-secret";
  testing::ScriptedEndpoint current({});
  const std::string currentURL = current.Url();
  auto made = NewCorvaneSyncClient({currentURL}, false, true, nullptr, {.JWTSecret = kSecret});
  ASSERT_TRUE(made);
  API& client = **made;
  // Masters came and went beside `current`, one after another.
  const size_t kGone = kEarlierMasterURLs + 4;
  std::vector<std::string> gone;
  // kGone is 8 + 4 = 12. Every round replaces the address beside `current` with a new one, so the
  // previous one moves from the current list to the earlier masters, and the oldest drop out once
  // there are more than eight.
  for (size_t i = 0; i < kGone; ++i) {
    gone.push_back(HeldAddress());
    current.Script({testing::EndpointsAnswer({currentURL, "http://" + gone.back()})});
    auto changed = client.SynchronizeMasterEndpoints(Background());
    ASSERT_TRUE(changed && *changed);
  }

  // `current` ended; masters serve again at every address, each starting.
  current.Stop();
  std::vector<std::unique_ptr<ServedMaster>> masters;
  for (const std::string& address : gone) {
    // The master logs the question but answers with an error, so the client cannot settle on it
    // and has to go on to the next. That way the logs show everyone it is willing to ask.
    masters.push_back(std::make_unique<ServedMaster>(address, kSecret, Endpoint{}, ServiceUnavailableError()));
    ASSERT_TRUE(masters.back()->server->listening());
  }
  // No master gives a usable answer, so the whole synchronization fails. That is expected, and it
  // means that the client has come to the end of its candidates.
  ASSERT_FALSE(client.SynchronizeMasterEndpoints(Background()));
  // The last one is in the list itself; of those before it, only the most
  // recent few are asked.
  for (size_t i = 0; i < kGone; ++i) {
    SCOPED_TRACE(i);
    // With 12 addresses the condition is i + 9 >= 12, so it holds from i = 3. Masters 3 to 10 are
    // the eight that are kept and 11 is in the current list; each is asked exactly once. Masters 0
    // to 2 have been forgotten and must have an empty log.
    EXPECT_EQ(masters[i]->master.log.Take().size(), i + 1 + kEarlierMasterURLs >= kGone ? 1u : 0u);
  }
}

}  // namespace
}  // namespace corvanesync::syncapi
