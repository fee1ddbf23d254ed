#include "tunnel/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "base/os/platform.h"
#include "base/runtime/eventually.h"
#include "tunnel/frame.h"
#include "tunnel/header_block.h"
#include "tunnel/scripted_peer_testing.h"
#include "tunnel/socket_conn.h"
#include "tunnel/spdy_session.h"

namespace corvanesync::tunnel {
namespace {

using namespace std::chrono_literals;

using testing::ScriptedPeer;

// A connection under test with its scripted peer. Accepted streams land in
// `accepted`, their reply-sent signals in `replySent`; `refuse` makes the
// handler refuse them, `resetFirst` reset them before it accepts them.
struct ConnectionFixture {
  explicit ConnectionFixture(bool server = false, Duration pingPeriod = 0s) {
    auto pair = os::SocketPair();
    EXPECT_TRUE(pair);
    peer = std::make_unique<ScriptedPeer>(std::move(pair->second));
    auto handler = [this](std::shared_ptr<Stream> stream, Event sent) -> Status {
      if (refuse) return Fail(errors::New("refused"));
      if (resetFirst) (void)stream->Reset();
      std::lock_guard lock(mu);
      accepted.push_back(std::move(stream));
      replySent.push_back(std::move(sent));
      return Ok();
    };
    auto make = server ? NewServerConnectionWithPings : NewClientConnectionWithPings;
    auto c = make(std::make_unique<SocketConn>(std::move(pair->first)), handler, pingPeriod, clock);
    EXPECT_TRUE(c);
    conn = std::move(*c);
    peer->SkipHello();
  }
  std::shared_ptr<Stream> Accepted(size_t i) {
    EXPECT_TRUE(testutil::Eventually([&] {
      std::lock_guard lock(mu);
      return accepted.size() > i;
    }));
    std::lock_guard lock(mu);
    return accepted.size() > i ? accepted[i] : nullptr;
  }
  bool Closed() { return WaitAny({conn->CloseChan()}, std::chrono::steady_clock::now() + 10s) == 0; }

  ManualClock clock;
  std::atomic<bool> refuse{false};
  std::atomic<bool> resetFirst{false};
  std::mutex mu;
  std::vector<std::shared_ptr<Stream>> accepted;  // guarded by mu
  std::vector<Event> replySent;                   // guarded by mu
  std::unique_ptr<ScriptedPeer> peer;
  std::unique_ptr<Connection> conn;
};

std::string ReadAll(Stream& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = s.Read(buf);
    if (!n) return out;
    out.append(buf, *n);
  }
}

// Whether a blocked read ended within the bound; if not, the stream is
// reset so that the reading thread can still be joined.
bool EndsInTime(const Event& ended, const std::shared_ptr<Stream>& stream) {
  if (WaitAny({ended}, std::chrono::steady_clock::now() + 10s) == 0) return true;
  (void)stream->Reset();
  return false;
}

TEST(SpdyConnection, AcceptedStreamGetsAnEmptyReply) {
  ConnectionFixture f;
  f.peer->Open(2, {{"streamType", "data"}, {"requestID", "7"}});
  auto reply = f.peer->Expect<SynReplyFrame>();
  EXPECT_EQ(reply.streamId, 2u);
  EXPECT_EQ(reply.flags, 0);
  EXPECT_TRUE(f.peer->Inflate(reply.headerBlock).empty());
  auto stream = f.Accepted(0);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->Identifier(), 2u);
  EXPECT_EQ(stream->Headers().Get("requestid"), "7");
}

TEST(SpdyConnection, RefusedStreamIsResetAndTheNextStillReads) {
  ConnectionFixture f;
  f.refuse = true;
  f.peer->Open(2, {{"requestID", "1"}});
  auto rst = f.peer->Expect<RstStreamFrame>();
  EXPECT_EQ(rst.streamId, 2u);
  EXPECT_EQ(rst.status, RstStatus::kRefusedStream);
  // The refused stream's block went through the decompressor: the next one,
  // compressed against it, still reads.
  f.refuse = false;
  f.peer->Open(4, {{"requestID", "2"}});
  EXPECT_EQ(f.peer->Expect<SynReplyFrame>().streamId, 4u);
  EXPECT_EQ(f.Accepted(0)->Headers().Get("requestid"), "2");
}

// A stream reset before its reply went out gets none: the peer sees the
// reset alone. Its reply-sent signal still fires, for whoever waits on it.
TEST(SpdyConnection, AStreamResetBeforeItsReplyGetsNoneAndItsReplySentStillFires) {
  ConnectionFixture f;
  f.resetFirst = true;
  f.peer->Open(2, {{"streamType", "data"}, {"requestID", "1"}});
  EXPECT_EQ(f.peer->Expect<RstStreamFrame>(), (RstStreamFrame{2, RstStatus::kCancel}));
  ASSERT_TRUE(f.Accepted(0));
  Event sent;
  {
    std::lock_guard lock(f.mu);
    sent = f.replySent.at(0);
  }
  EXPECT_EQ(WaitAny({sent}, std::chrono::steady_clock::now() + 10s), 0);
  // The next frame is the answer to the next stream, not a late reply.
  f.resetFirst = false;
  f.peer->Open(4, {{"streamType", "data"}, {"requestID", "2"}});
  EXPECT_EQ(f.peer->Expect<SynReplyFrame>().streamId, 4u);
  EXPECT_FALSE(f.conn->CloseChan().Signaled());
}

TEST(SpdyConnection, DataFlowsBothWaysWithHalfCloses) {
  ConnectionFixture f;
  f.peer->Open(2, {});
  f.peer->Expect<SynReplyFrame>();
  auto stream = f.Accepted(0);
  f.peer->Send(DataFrame{2, 0, "hel"});
  f.peer->Send(DataFrame{2, kFlagFin, "lo"});
  EXPECT_EQ(ReadAll(*stream), "hello");
  // The peer's side is closed; ours still sends.
  ASSERT_TRUE(stream->Write(std::string_view("world")));
  EXPECT_EQ(f.peer->Expect<DataFrame>(), (DataFrame{2, 0, "world"}));
  ASSERT_TRUE(stream->Close());
  EXPECT_EQ(f.peer->Expect<DataFrame>(), (DataFrame{2, kFlagFin, ""}));
  EXPECT_FALSE(stream->Write(std::string_view("late")));
}

TEST(SpdyConnection, EachRoleOpensStreamsWithItsParity) {
  for (const bool server : {false, true}) {
    ConnectionFixture f(server);
    for (const uint32_t want : server ? std::vector<uint32_t>{2, 4} : std::vector<uint32_t>{1, 3}) {
      std::jthread answer([&] {
        auto syn = f.peer->Expect<SynStreamFrame>();
        EXPECT_EQ(syn.streamId, want) << server;
        EXPECT_EQ(f.peer->Inflate(syn.headerBlock).Get("requestid"), std::to_string(want));
        f.peer->Send(SynReplyFrame{syn.streamId, 0, *f.peer->compressor().Compress({})});
      });
      auto stream = f.conn->CreateStream({{"requestID", std::to_string(want)}});
      ASSERT_TRUE(stream) << stream.error().Message();
      EXPECT_EQ((*stream)->Identifier(), want);
    }
  }
}

TEST(SpdyConnection, PingsGoOutEveryPeriodWithOddIds) {
  ConnectionFixture f(false, 5s);
  for (const uint32_t want : {1u, 3u, 5u}) {
    ASSERT_TRUE(testutil::Eventually([&] { return f.clock.PendingTimers(5s) == 1; }));
    f.clock.Advance(5s);
    EXPECT_EQ(f.peer->Expect<PingFrame>().id, want);
    f.peer->Send(PingFrame{want});
  }
  EXPECT_FALSE(f.conn->CloseChan().Signaled());
}

TEST(SpdyConnection, WithoutAPeriodNoPingTaskRuns) {
  ConnectionFixture f(false, 0s);
  EXPECT_EQ(f.clock.PendingTimers(), 0u);
}

TEST(SpdyConnection, UnansweredPingsCloseTheConnection) {
  ConnectionFixture f(false, 5s);
  ASSERT_TRUE(testutil::Eventually([&] { return f.clock.PendingTimers(5s) == 1; }));
  f.clock.Advance(5s);
  // The peer has stopped reading: the ping sits unanswered.
  ASSERT_TRUE(testutil::Eventually([&] { return f.clock.PendingTimers(15s) == 1; }));
  f.clock.Advance(14s);
  EXPECT_FALSE(f.conn->CloseChan().Signaled());
  f.clock.Advance(1s);
  EXPECT_TRUE(f.Closed());
}

// A write stuck on a peer that reads no more holds the write turn; a ping
// waits for it only as long as its answer may take, and the connection is
// then closed.
TEST(SpdyConnection, AStuckWriteStillLetsUnansweredPingsCloseTheConnection) {
  ConnectionFixture f(false, 5s);
  f.peer->Send(SettingsFrame{.flags = 0, .settings = {{0, SettingId::kInitialWindowSize, 1u << 30}}});
  f.peer->Send(WindowUpdateFrame{0, 1u << 30});
  f.peer->Open(2, {});
  f.peer->Expect<SynReplyFrame>();
  auto stream = f.Accepted(0);
  // Filled before the peer's bounded wait for the first frame: under
  // ThreadSanitizer, filling 64 MiB takes seconds.
  const std::string payload(64 << 20, 'w');
  Event writeEnded;
  std::jthread writer([&] {
    EXPECT_FALSE(stream->Write(payload));
    writeEnded.Signal();
  });
  // The writer is under way, and soon stuck in a write that holds the turn.
  EXPECT_EQ(f.peer->Expect<DataFrame>().streamId, 2u);
  ASSERT_TRUE(testutil::Eventually([&] { return f.clock.PendingTimers(5s) == 1; }));
  f.clock.Advance(5s);
  ASSERT_TRUE(testutil::Eventually([&] { return f.clock.PendingTimers(15s) == 1; }));
  f.clock.Advance(15s);
  EXPECT_TRUE(f.Closed());
  EXPECT_TRUE(EndsInTime(writeEnded, stream));
}

TEST(SpdyConnection, PeerPingsAreEchoed) {
  ConnectionFixture f;
  f.peer->Send(PingFrame{2});
  EXPECT_EQ(f.peer->Expect<PingFrame>().id, 2u);
  // A ping of our own parity we never sent is ignored.
  f.peer->Send(PingFrame{7});
  f.peer->Send(PingFrame{4});
  EXPECT_EQ(f.peer->Expect<PingFrame>().id, 4u);
}

// What arrived before the end is still read, then the stream ends.
TEST(SpdyConnection, EndOfFileEndsEveryStream) {
  ConnectionFixture f;
  f.peer->Open(2, {});
  f.peer->Expect<SynReplyFrame>();
  auto stream = f.Accepted(0);
  // Forgotten streams end too.
  std::array<std::shared_ptr<Stream>, 2> forget{stream, nullptr};
  f.conn->RemoveStreams(forget);
  Event readEnded;
  std::string read;
  std::jthread reader([&] {
    read = ReadAll(*stream);
    readEnded.Signal();
  });
  f.peer->Send(DataFrame{2, 0, "tail"});
  f.peer->Close();
  EXPECT_TRUE(f.Closed());
  EXPECT_TRUE(EndsInTime(readEnded, stream));
  EXPECT_EQ(read, "tail");
  EXPECT_FALSE(stream->Write(std::string_view("x")));
}

// After the peer's GOAWAY its open streams still carry data both ways; it
// opens no more (one it opens anyway is refused), and the connection
// closes once the last has ended.
TEST(SpdyConnection, GoAwayLetsOpenStreamsFinishThenCloses) {
  ConnectionFixture f;
  f.peer->Open(2, {});
  f.peer->Expect<SynReplyFrame>();
  auto stream = f.Accepted(0);
  f.peer->Send(GoAwayFrame{0, GoAwayStatus::kOk});
  f.peer->Send(DataFrame{2, 0, "after"});
  char buf[16];
  auto n = stream->Read(buf);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string_view(buf, *n), "after");
  ASSERT_TRUE(stream->Write(std::string_view("answer")));
  EXPECT_EQ(f.peer->Expect<DataFrame>(), (DataFrame{2, 0, "answer"}));
  f.peer->Open(4, {});
  EXPECT_EQ(f.peer->Expect<RstStreamFrame>(), (RstStreamFrame{4, RstStatus::kRefusedStream}));
  EXPECT_FALSE(f.conn->CloseChan().Signaled());
  ASSERT_TRUE(stream->Close());
  EXPECT_EQ(f.peer->Expect<DataFrame>(), (DataFrame{2, kFlagFin, ""}));
  EXPECT_FALSE(f.conn->CloseChan().Signaled());
  f.peer->Send(DataFrame{2, kFlagFin, ""});
  EXPECT_TRUE(f.Closed());
}

// Streams that do not end are not waited for beyond the bound.
TEST(SpdyConnection, GoAwayDrainEndsAfterItsBound) {
  ConnectionFixture f;
  f.peer->Open(2, {});
  f.peer->Expect<SynReplyFrame>();
  auto stream = f.Accepted(0);
  f.peer->Send(GoAwayFrame{0, GoAwayStatus::kOk});
  ASSERT_TRUE(testutil::Eventually([&] { return f.clock.PendingTimers(kGoAwayDrainTimeout) == 1; }));
  f.clock.Advance(kGoAwayDrainTimeout - 1s);
  EXPECT_FALSE(f.conn->CloseChan().Signaled());
  f.clock.Advance(1s);
  EXPECT_TRUE(f.Closed());
  char buf[8];
  EXPECT_FALSE(stream->Read(buf));
}

// With no stream open, a GOAWAY closes at once.
TEST(SpdyConnection, GoAwayWithoutStreamsClosesAtOnce) {
  ConnectionFixture f;
  f.peer->Send(GoAwayFrame{0, GoAwayStatus::kOk});
  EXPECT_TRUE(f.Closed());
}

TEST(SpdyConnection, CloseEndsForgottenStreamsWithoutResettingThem) {
  ConnectionFixture f;
  f.peer->Open(2, {});
  f.peer->Expect<SynReplyFrame>();
  f.peer->Open(4, {});
  f.peer->Expect<SynReplyFrame>();
  auto forgotten = f.Accepted(0);
  auto kept = f.Accepted(1);
  std::array<std::shared_ptr<Stream>, 1> forget{forgotten};
  f.conn->RemoveStreams(forget);
  Event readEnded;
  std::jthread reader([&] {
    char buf[8];
    EXPECT_FALSE(forgotten->Read(buf));
    readEnded.Signal();
  });
  ASSERT_TRUE(f.conn->Close());
  EXPECT_TRUE(EndsInTime(readEnded, forgotten));
  EXPECT_FALSE(forgotten->Write(std::string_view("x")));
  EXPECT_EQ(f.peer->Expect<RstStreamFrame>(), (RstStreamFrame{4, RstStatus::kCancel}));
  EXPECT_EQ(f.peer->Expect<GoAwayFrame>().status, GoAwayStatus::kOk);
  EXPECT_TRUE(f.Closed());
}

TEST(SpdyConnection, WritesKeepToThePeersStreamWindow) {
  ConnectionFixture f;
  f.peer->Send(SettingsFrame{.flags = 0, .settings = {{0, SettingId::kInitialWindowSize, 10}}});
  f.peer->Open(2, {});
  f.peer->Expect<SynReplyFrame>();
  auto stream = f.Accepted(0);
  std::jthread writer([&] { EXPECT_TRUE(stream->Write(std::string(25, 'x'))); });
  for (const size_t want : {10u, 10u, 5u}) {
    EXPECT_EQ(f.peer->Expect<DataFrame>().data.size(), want);
    f.peer->Send(WindowUpdateFrame{2, 10});
  }
}

TEST(SpdyConnection, WritesKeepToThePeersConnectionWindow) {
  ConnectionFixture f;
  f.peer->Send(SettingsFrame{.flags = 0, .settings = {{0, SettingId::kInitialWindowSize, 1 << 20}}});
  f.peer->Open(2, {});
  f.peer->Expect<SynReplyFrame>();
  auto stream = f.Accepted(0);
  std::jthread writer([&] {
    EXPECT_TRUE(stream->Write(std::string(40000, 'x')));
    EXPECT_TRUE(stream->Write(std::string(40000, 'y')));
  });
  EXPECT_EQ(f.peer->Expect<DataFrame>().data.size(), 40000u);
  EXPECT_EQ(f.peer->Expect<DataFrame>().data.size(), 65536u - 40000u);
  f.peer->Send(WindowUpdateFrame{0, 100000});
  EXPECT_EQ(f.peer->Expect<DataFrame>().data.size(), 80000u - 65536u);
}

TEST(SpdyConnection, ReadingGrantsWindowBackAndOverrunsAreReset) {
  ConnectionFixture f;
  f.peer->Open(2, {});
  f.peer->Expect<SynReplyFrame>();
  f.peer->Open(4, {});
  f.peer->Expect<SynReplyFrame>();
  auto stream = f.Accepted(0);
  const std::string chunk(kMaxDataFrameLength, 'z');
  for (int64_t sent = 0; sent < kStreamReceiveWindow / 2; sent += kMaxDataFrameLength) {
    f.peer->Send(DataFrame{2, 0, chunk});
  }
  std::vector<char> buf(kStreamReceiveWindow / 2);
  for (size_t got = 0; got < buf.size();) got += *stream->Read(std::span(buf).subspan(got));
  EXPECT_EQ(f.peer->Expect<WindowUpdateFrame>(),
            (WindowUpdateFrame{2, static_cast<uint32_t>(kStreamReceiveWindow / 2)}));
  // Stream 4 is never read: one byte past its window resets it.
  for (int64_t sent = 0; sent < kStreamReceiveWindow; sent += kMaxDataFrameLength) {
    f.peer->Send(DataFrame{4, 0, chunk});
  }
  f.peer->Send(DataFrame{4, 0, "!"});
  EXPECT_EQ(f.peer->Expect<RstStreamFrame>(), (RstStreamFrame{4, RstStatus::kFlowControlError}));
}

TEST(SpdyConnection, PayloadsArriveWholeAcrossSplitReadsAndTheRingsEnd) {
  ConnectionFixture f;
  f.peer->Open(2, {});
  f.peer->Expect<SynReplyFrame>();
  auto stream = f.Accepted(0);
  // Bytes that tell their position, so that a payload put in the wrong place
  // shows.
  std::string sent;
  auto next = [&](size_t n) {
    const size_t from = sent.size();
    for (size_t i = from; i < from + n; ++i) sent.push_back(static_cast<char>('a' + i % 23));
    return sent.substr(from);
  };
  // The stream's window short of full, in frames that do not divide it.
  std::string wire;
  for (int64_t left = kStreamReceiveWindow - 1000; left > 0; left -= 40000) {
    AppendFrame(wire, DataFrame{2, 0, next(static_cast<size_t>(std::min<int64_t>(left, 40000)))});
  }
  f.peer->SendBytes(wire);
  std::string received(kStreamReceiveWindow / 2, '\0');
  for (size_t got = 0; got < received.size();) got += *stream->Read(std::span(received).subspan(got));
  EXPECT_EQ(f.peer->Expect<WindowUpdateFrame>(),
            (WindowUpdateFrame{2, static_cast<uint32_t>(kStreamReceiveWindow / 2)}));
  // A frame that wraps around the end of the stream's ring, arriving in
  // pieces: its header cut in two, its payload in two, a ping behind it.
  std::string frame;
  AppendFrame(frame, DataFrame{2, kFlagFin, next(40000)});
  AppendFrame(frame, PingFrame{2});
  f.peer->SendBytes(frame.substr(0, 3));
  f.peer->SendBytes(frame.substr(3, 20000));
  f.peer->SendBytes(frame.substr(20003));
  EXPECT_EQ(f.peer->Expect<PingFrame>().id, 2u);
  received += ReadAll(*stream);
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

TEST(SpdyConnection, OversizeFramesAndUnreadableHeaderBlocksCloseTheConnection) {
  struct Case {
    const char* name;
    std::function<void(ScriptedPeer&)> send;
  };
  const std::vector<Case> cases = {
      {"control frame past the maximum",
       [](ScriptedPeer& p) { p.SendBytes(std::string("\x80\x03\x00\x01\x00\x00\x40\x01", 8)); }},
      {"header block zlib cannot inflate",
       [](ScriptedPeer& p) {
         p.Send(SynStreamFrame{
             .streamId = 2, .associatedId = 0, .priority = 0, .slot = 0, .flags = 0, .headerBlock = "not zlib"});
       }},
      {"bad version",
       [](ScriptedPeer& p) { p.SendBytes(std::string("\x80\x02\x00\x06\x00\x00\x00\x04\0\0\0\x01", 12)); }},
      {"header block inflating to 2 MiB",
       [](ScriptedPeer& p) {
         p.Open(2, {{"x", std::string(2 << 20, 'a')}});
       }},
      {"header blocks of 109 bytes inflating to 65,013 bytes each",
       [](ScriptedPeer& p) {
         // A few dozen spend the budget; a stream's block is inflated
         // whether or not the stream is open. One write: the session may
         // close the socket before a second one.
         std::string wire;
         for (int i = 0; i < 64; ++i) {
           AppendFrame(wire, HeadersFrame{2, 0, *p.compressor().Compress({{"x", std::string(65000, 'a')}})});
         }
         p.SendBytes(wire);
       }},
  };
  for (const Case& c : cases) {
    ConnectionFixture f;
    c.send(*f.peer);
    EXPECT_EQ(f.peer->Expect<GoAwayFrame>().status, GoAwayStatus::kProtocolError) << c.name;
    EXPECT_TRUE(f.Closed()) << c.name;
  }
}

// One end of a connection between two of this project's sessions: it
// echoes every stream the other end opens, on a thread of its own.
struct EchoingEnd {
  EchoingEnd(os::UniqueFd fd, bool server, Duration pingPeriod) {
    auto handler = [this](std::shared_ptr<Stream> stream, Event) -> Status {
      std::lock_guard lock(mu);
      echoes.emplace_back([stream] {
        std::vector<char> buf(64 * 1024);
        while (auto n = stream->Read(buf)) {
          if (!stream->Write(std::span(buf).first(*n))) break;
        }
        (void)stream->Close();
      });
      return Ok();
    };
    auto make = server ? NewServerConnectionWithPings : NewClientConnectionWithPings;
    auto c = make(std::make_unique<SocketConn>(std::move(fd)), handler, pingPeriod, RealClock());
    EXPECT_TRUE(c);
    conn = std::move(*c);
  }
  ~EchoingEnd() {
    (void)conn->Close();
    std::lock_guard lock(mu);
    echoes.clear();
  }
  std::unique_ptr<Connection> conn;
  std::mutex mu;
  std::vector<std::jthread> echoes;  // guarded by mu
};

// The byte at `offset` of bulk stream `seed`: a stream's bytes tell their
// place, so that a byte lost, doubled or misplaced shows.
char BulkByte(int seed, uint64_t offset) { return static_cast<char>(seed * 7 + offset % 251); }

// Bulk data both ways and a new short stream every 20 ms from each side,
// between two sessions over a socket pair that buffers far less than the
// windows in flight. Neither side's reading waits for its data writes, so
// both go on reading: for longer than three ping periods every ping is
// answered, nothing closes, and every stream's bytes come back whole.
TEST(SpdyConnection, BulkBothWaysAndNewStreamsLeaveBothSidesReading) {
  constexpr Duration kPingPeriod = 1s;
  auto pair = os::SocketPair();
  ASSERT_TRUE(pair);
  for (const int fd : {pair->first.get(), pair->second.get()}) {
    const int small = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  EchoingEnd ends[] = {{std::move(pair->first), false, kPingPeriod}, {std::move(pair->second), true, kPingPeriod}};
  Event stop;
  std::atomic<int> shortStreams{0};
  std::vector<std::jthread> load;
  for (int side = 0; side < 2; ++side) {
    Connection& conn = *ends[side].conn;
    // Two bulk streams from each side, echoed by the other.
    for (int bulk = 0; bulk < 2; ++bulk) {
      auto stream = conn.CreateStream({{"bulk", "yes"}});
      ASSERT_TRUE(stream) << stream.error().Message();
      const int seed = side * 2 + bulk;
      auto written = std::make_shared<std::atomic<uint64_t>>(0);
      load.emplace_back([&stop, stream = *stream, seed, written] {
        std::vector<char> buf(48 * 1024 + seed);
        while (!stop.Signaled()) {
          for (size_t i = 0; i < buf.size(); ++i) buf[i] = BulkByte(seed, *written + i);
          if (!stream->Write(buf)) return;
          *written += buf.size();
        }
        (void)stream->Close();
      });
      load.emplace_back([stream = *stream, seed, written] {
        std::vector<char> buf(64 * 1024);
        uint64_t read = 0;
        while (auto n = stream->Read(buf)) {
          for (size_t i = 0; i < *n; ++i) {
            ASSERT_EQ(buf[i], BulkByte(seed, read + i)) << "bulk stream " << seed << " at " << read + i;
          }
          read += *n;
        }
        EXPECT_EQ(read, written->load()) << "bulk stream " << seed;
        EXPECT_GT(read, 0u) << "bulk stream " << seed;
      });
    }
    load.emplace_back([&stop, &conn, &shortStreams, side] {
      for (int i = 0; WaitAny({stop}, std::chrono::steady_clock::now() + 20ms) != 0; ++i) {
        auto stream = conn.CreateStream({});
        if (!stream) return;  // the connection closed: the test fails below
        const std::string message = fmt::format("short stream {} of side {}", i, side);
        ASSERT_TRUE((*stream)->Write(message));
        ASSERT_TRUE((*stream)->Close());
        std::string echoed;
        char buf[256];
        while (auto n = (*stream)->Read(buf)) echoed.append(buf, *n);
        EXPECT_EQ(echoed, message);
        ++shortStreams;
      }
    });
  }
  // More than three ping periods: a side whose pings went unanswered for
  // three would have closed.
  EXPECT_EQ(WaitAny({ends[0].conn->CloseChan(), ends[1].conn->CloseChan()},
                    std::chrono::steady_clock::now() + 3 * kPingPeriod + kPingPeriod / 2),
            -1);
  stop.Signal();
  load.clear();
  EXPECT_FALSE(ends[0].conn->CloseChan().Signaled());
  EXPECT_FALSE(ends[1].conn->CloseChan().Signaled());
  EXPECT_GT(shortStreams.load(), 0);
}

TEST(SpdyConnection, IdleTimeoutClosesOnlyAQuietConnection) {
  ConnectionFixture f;
  f.conn->SetIdleTimeout(10s);
  f.clock.Advance(6s);
  f.peer->Send(PingFrame{2});
  EXPECT_EQ(f.peer->Expect<PingFrame>().id, 2u);
  // The ping was traffic: ten seconds after the start are not ten idle ones.
  f.clock.Advance(4s);
  ASSERT_TRUE(testutil::Eventually([&] { return f.clock.PendingTimers() == 1; }));
  EXPECT_FALSE(f.conn->CloseChan().Signaled());
  f.clock.Advance(6s);
  EXPECT_TRUE(f.Closed());
}

}  // namespace
}  // namespace corvanesync::tunnel
