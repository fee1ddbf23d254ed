// The session's flow control, memory and limits against a scripted peer
// that keeps to the windows and limits announced to it.
#include "tunnel/spdy_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "base/os/platform.h"
#include "base/runtime/eventually.h"
#include "tunnel/scripted_peer_testing.h"
#include "tunnel/socket_conn.h"

namespace corvanesync::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedPeer;

constexpr size_t kMiB = 1024 * 1024;

// The session's end of the socket pair, where its writes can be held as
// in a socket whose peer stopped reading.
class HoldableConn final : public http::Conn {
 public:
  explicit HoldableConn(os::UniqueFd fd) : conn_(std::move(fd)) {}

  // From now on every write waits until Release or PassOne, or until its
  // context ends.
  void Hold() {
    Change([&] { hold_ = true; });
  }
  void Release() {
    Change([&] { hold_ = false; });
  }
  // Lets the write that waits, or the next one, through.
  void PassOne() {
    Change([&] { ++passes_; });
  }
  // Whether a write waits, within the bound, after `done` writes went out.
  bool WriteWaits(size_t done = 0) {
    return testutil::Eventually(
        [&] {
          std::lock_guard lock(mu_);
          return waiting_ > 0 && written_ >= done;
        },
        10s);
  }
  size_t Written() {
    std::lock_guard lock(mu_);
    return written_;
  }

  Result<size_t> Read(const Context& ctx, std::span<char> buf) override { return conn_.Read(ctx, buf); }
  Result<size_t> ReadScattered(const Context& ctx, std::span<const std::span<char>> pieces) override {
    return conn_.ReadScattered(ctx, pieces);
  }
  Status Write(const Context& ctx, std::span<const char> data) override {
    const std::span<const char> piece[] = {data};
    return WriteGathered(ctx, piece);
  }
  Status WriteGathered(const Context& ctx, std::span<const std::span<const char>> pieces) override {
    for (;;) {
      Event changed;
      {
        std::lock_guard lock(mu_);
        if (!hold_) break;
        if (passes_ > 0) {
          --passes_;
          break;
        }
        changed = changed_;
        ++waiting_;
      }
      const int got = WaitAny({changed, ctx.Done()});
      std::lock_guard lock(mu_);
      --waiting_;
      if (got == 1) return Fail(ctx.Err());
    }
    CS_TRY(conn_.WriteGathered(ctx, pieces));
    std::lock_guard lock(mu_);
    ++written_;
    return Ok();
  }
  void Close() override { conn_.Close(); }
  std::string RemoteAddr() const override { return conn_.RemoteAddr(); }

 private:
  // Changes what writes wait for, and wakes those that wait.
  template <class F>
  void Change(F change) {
    Event old;
    {
      std::lock_guard lock(mu_);
      change();
      old = std::exchange(changed_, Event());
    }
    old.Signal();
  }

  SocketConn conn_;
  std::mutex mu_;
  bool hold_ = false;   // guarded by mu_
  size_t passes_ = 0;   // guarded by mu_
  size_t waiting_ = 0;  // guarded by mu_: writes that wait
  size_t written_ = 0;  // guarded by mu_: writes that went out
  Event changed_;       // guarded by mu_: signalled at the next change
};

// A session under test, serving on a thread of its own, with its scripted
// peer. Every stream the peer opens is answered and kept in `accepted`.
struct SessionFixture {
  explicit SessionFixture(Role role = Role::kClient) : nextPing(role == Role::kClient ? 2 : 1) {
    auto pair = os::SocketPair();
    EXPECT_TRUE(pair);
    peer = std::make_unique<ScriptedPeer>(std::move(pair->second));
    auto held = std::make_unique<HoldableConn>(std::move(pair->first));
    conn = held.get();
    session = *Session::New(std::move(held), role, clock);
    serving = std::jthread([this] {
      session->Serve([this](std::shared_ptr<SpdyStream> stream) {
        (void)stream->Reply();
        std::lock_guard lock(mu);
        accepted[stream->Identifier()] = std::move(stream);
      });
    });
    hello = peer->SkipHello();
  }
  ~SessionFixture() {
    session->CloseWithError(errors::New("test over"));
    serving = {};
  }
  // The stream `id` once accepted, or null after the bound.
  std::shared_ptr<SpdyStream> Accepted(uint32_t id) {
    std::shared_ptr<SpdyStream> out;
    EXPECT_TRUE(testutil::Eventually([&] {
      std::lock_guard lock(mu);
      if (auto it = accepted.find(id); it != accepted.end()) out = it->second;
      return out != nullptr;
    })) << "stream "
        << id << ": " << session->Err().Message();
    return out;
  }
  void Forget(uint32_t id) {
    std::lock_guard lock(mu);
    accepted.erase(id);
  }
  // Opens stream `id` and waits for it to be accepted; the reply is passed
  // over later.
  std::shared_ptr<SpdyStream> Open(uint32_t id) {
    peer->Open(id, {{"streamType", "data"}, {"requestID", std::to_string(id)}});
    return Accepted(id);
  }
  // The peer reads no more: the echo of its ping waits in a write, so that
  // what the session queues next stays queued.
  void StopReading() {
    conn->Hold();
    peer->Send(PingFrame{nextPing});
    nextPing += 2;
    EXPECT_TRUE(conn->WriteWaits());
  }
  // With the peer not reading: sends it pings until their echoes fill the
  // control queue, and one more, whose echo has the reading thread wait for
  // room (a wait timed on the session's clock, its only timer here).
  void FillControlQueue() {
    while (session->QueuedControlFramesForTest() < kMaxQueuedControlFrames) {
      const size_t before = session->QueuedControlFramesForTest();
      std::string pings;
      for (int i = 0; i < 64; ++i, nextPing += 2) AppendFrame(pings, PingFrame{nextPing});
      peer->SendBytes(pings);
      // Taken in before more are sent, so that the socket never fills.
      ASSERT_TRUE(testutil::Eventually(
          [&] { return session->QueuedControlFramesForTest() >= std::min(before + 64, kMaxQueuedControlFrames); }));
    }
    peer->Send(PingFrame{nextPing});
    nextPing += 2;
    ASSERT_TRUE(testutil::Eventually([&] { return clock.PendingTimers() == 1; }));
  }
  // With the reading thread waiting for room: whether the session is still
  // open once the clock moved by `d` and the reading thread judged it.
  bool OpenAfter(Duration d) {
    clock.Advance(d);
    EXPECT_TRUE(testutil::Eventually([&] { return clock.PendingTimers() == 1 || session->Closed().Signaled(); }));
    return !session->Closed().Signaled();
  }
  // The frames the peer gets up to the echo of a ping sent now, its own
  // pings' echoes left out.
  std::vector<Frame> FramesUpToRoundTrip() {
    const uint32_t pingId = nextPing;
    nextPing += 2;
    peer->Send(PingFrame{pingId});
    std::vector<Frame> frames;
    for (;;) {
      Frame f = peer->Next();
      if (std::holds_alternative<UnknownFrame>(f)) return frames;  // failed already
      if (auto* p = std::get_if<PingFrame>(&f); p && p->id % 2 == pingId % 2) {
        if (p->id == pingId) return frames;
        continue;
      }
      frames.push_back(std::move(f));
    }
  }
  // A ping's echo: every frame the peer sent before it was handled.
  void RoundTrip() {
    const uint32_t pingId = nextPing;
    nextPing += 2;
    peer->Send(PingFrame{pingId});
    for (;;) {
      Frame f = peer->Next();
      if (std::holds_alternative<UnknownFrame>(f)) return;  // failed already
      if (auto* p = std::get_if<PingFrame>(&f); p && p->id == pingId) return;
    }
  }

  uint32_t nextPing;  // the peer's pings have the peer's parity
  ManualClock clock;
  std::unique_ptr<ScriptedPeer> peer;
  HoldableConn* conn = nullptr;  // owned by the session
  std::shared_ptr<Session> session;
  std::mutex mu;
  std::map<uint32_t, std::shared_ptr<SpdyStream>> accepted;  // guarded by mu
  SettingsFrame hello;
  std::jthread serving;
};

// Reads `bytes` from `stream` on a thread of its own.
struct Drain {
  Drain(std::shared_ptr<SpdyStream> stream, size_t bytes)
      : reading([this, stream = std::move(stream), bytes] {
          std::vector<char> buf(256 * 1024);
          while (got < bytes) {
            auto n = stream->Read(buf);
            if (!n) return;
            got += *n;
          }
        }) {}
  std::atomic<size_t> got{0};
  std::jthread reading;
};

// Every byte the session took in is granted back, read or not: after more
// than the connection's window was dropped in each way a stream's data can
// be, 8 MiB still pass on a new stream.
TEST(SpdySession, DiscardedDataIsGrantedBackSoTheConnectionKeepsCarrying) {
  struct Case {
    const char* name;
    // Leaves 1 MiB sent to stream `id` for nobody to read.
    std::function<void(SessionFixture&, uint32_t id)> discard;
  };
  const std::vector<Case> cases = {
      {"reset by the peer",
       [](SessionFixture& f, uint32_t id) {
         f.Open(id);
         ASSERT_TRUE(f.peer->SendWithinWindows(id, kMiB));
         f.peer->Send(RstStreamFrame{id, RstStatus::kCancel});
       }},
      {"reset here",
       [](SessionFixture& f, uint32_t id) {
         auto stream = f.Open(id);
         ASSERT_TRUE(f.peer->SendWithinWindows(id, kMiB));
         f.RoundTrip();
         ASSERT_TRUE(stream->Reset());
       }},
      {"its last handle let go unread",
       [](SessionFixture& f, uint32_t id) {
         f.Open(id);
         ASSERT_TRUE(f.peer->SendWithinWindows(id, kMiB));
         f.Forget(id);
       }},
      {"ended both ways, its last handle let go unread",
       [](SessionFixture& f, uint32_t id) {
         auto stream = f.Open(id);
         ASSERT_TRUE(f.peer->SendWithinWindows(id, kMiB, kMaxDataFrameLength, kFlagFin));
         f.RoundTrip();
         ASSERT_TRUE(stream->Close());
         stream.reset();
         f.Forget(id);
       }},
      {"sent after the peer's end",
       [](SessionFixture& f, uint32_t id) {
         f.Open(id);
         f.peer->Send(DataFrame{id, kFlagFin, ""});
         ASSERT_TRUE(f.peer->SendWithinWindows(id, kMiB));
       }},
      {"sent to a stream already gone",
       [](SessionFixture& f, uint32_t id) {
         ASSERT_TRUE(f.Open(id)->Reset());
         ASSERT_TRUE(f.peer->SendWithinWindows(id, kMiB));
       }},
  };
  for (const Case& c : cases) {
    SessionFixture f;
    for (const uint32_t id : {2u, 4u, 6u}) {
      c.discard(f, id);
      if (::testing::Test::HasFatalFailure()) return;
    }
    constexpr size_t kBytes = 8 * kMiB;
    Drain drain(f.Open(8), kBytes);
    EXPECT_TRUE(f.peer->SendWithinWindows(8, kBytes)) << c.name << ": the windows stayed shut";
    EXPECT_TRUE(testutil::Eventually([&] { return drain.got.load() == kBytes; })) << c.name;
    (void)f.Accepted(8)->Reset();
  }
}

// Streams whose readers do not read hold back only themselves: more of
// them than a 16-shard migration holds open at once, each with its whole
// window unread, and another stream still moves 16 MiB.
TEST(SpdySession, StreamsLeftUnreadDoNotHoldBackTheOthers) {
  SessionFixture f;
  constexpr uint32_t kUnread = 32;
  std::vector<std::shared_ptr<SpdyStream>> unread;
  for (uint32_t id = 2; id <= 2 * kUnread; id += 2) {
    unread.push_back(f.Open(id));
    ASSERT_TRUE(f.peer->SendWithinWindows(id, kStreamReceiveWindow)) << "stream " << id << ": the windows stayed shut";
  }
  constexpr size_t kBytes = 16 * kMiB;
  const uint32_t id = 2 * (kUnread + 1);
  Drain drain(f.Open(id), kBytes);
  EXPECT_TRUE(f.peer->SendWithinWindows(id, kBytes)) << "the windows stayed shut";
  EXPECT_TRUE(testutil::Eventually([&] { return drain.got.load() == kBytes; })) << drain.got.load();
  // Each still holds its window: nothing of it was taken away.
  auto [held, spare] = f.session->ReceiveMemoryForTest();
  EXPECT_GE(held, kUnread * static_cast<size_t>(kStreamReceiveWindow));
  (void)f.Accepted(id)->Reset();
}

// Received bytes take memory as they arrive and give it back as they are
// read: many streams holding a little each hold a little in all.
TEST(SpdySession, StreamsHoldMemoryForWhatTheyHoldNotForTheirWindow) {
  SessionFixture f;
  constexpr uint32_t kStreams = 200;
  for (uint32_t i = 0; i < kStreams; ++i) {
    const uint32_t id = 2 * (i + 1);
    f.peer->Open(id, {});
    f.peer->Send(DataFrame{id, 0, std::string(100, 'x')});
    if (i % 64 == 63) f.RoundTrip();  // reads the replies
  }
  f.RoundTrip();
  auto [held, spare] = f.session->ReceiveMemoryForTest();
  EXPECT_EQ(held, kStreams * kReceiveChunk);
  // Three full windows, unread: what they hold, a chunk each at most more.
  for (uint32_t id = 2; id <= 6; id += 2) ASSERT_TRUE(f.peer->SendWithinWindows(id, kMiB - 100));
  f.RoundTrip();
  std::tie(held, spare) = f.session->ReceiveMemoryForTest();
  EXPECT_LE(held, 3 * kMiB + kStreams * kReceiveChunk);
  // Read through, the chunks are spare; never more than the window's worth.
  for (uint32_t id = 2; id <= 2 * kStreams; id += 2) {
    auto stream = f.Accepted(id);
    std::vector<char> buf(kMiB);
    for (size_t want = id <= 6 ? kMiB : 100; want > 0;) want -= *stream->Read(buf);
  }
  std::tie(held, spare) = f.session->ReceiveMemoryForTest();
  EXPECT_EQ(held, 0u);
  EXPECT_LE(spare, static_cast<size_t>(kSessionReceiveWindow));
  EXPECT_GT(spare, 0u);
}

// Readers of one stream take turns: every byte goes to one of them once,
// also once the peer has ended the stream.
TEST(SpdySession, ReadersOfOneStreamShareItsBytes) {
  SessionFixture f;
  // Several rounds: the readers' turns meet in a different way each time.
  for (uint32_t id = 2; id <= 16; id += 2) {
    auto stream = f.Open(id);
    ASSERT_TRUE(f.peer->SendWithinWindows(id, kMiB - 1));
    f.peer->Send(DataFrame{id, kFlagFin, "!"});
    f.RoundTrip();
    std::atomic<size_t> total{0};
    {
      std::vector<std::jthread> readers;
      for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
          std::vector<char> buf(64 * 1024);
          while (auto n = stream->Read(buf)) total += *n;
        });
      }
    }
    EXPECT_EQ(total.load(), kMiB) << "stream " << id;
  }
}

// The windows bound a data frame, not a maximum of this side's: every
// length within them is taken; one past a stream's window resets only that
// stream; one past the connection's ends the connection.
TEST(SpdySession, DataFramesOfAnyLengthWithinTheWindowsAreAccepted) {
  SessionFixture f;
  auto stream = f.Open(2);
  Drain drain(stream, 65537 + 131072 + kMiB);
  for (const size_t length : {size_t{65537}, size_t{131072}, kMiB}) {
    ASSERT_TRUE(f.peer->SendWithinWindows(2, length, length));
  }
  EXPECT_TRUE(testutil::Eventually([&] { return drain.got.load() == 65537 + 131072 + kMiB; }));
  f.Open(4);
  f.peer->Send(DataFrame{4, 0, std::string(kMiB + 1, 'o')});
  Frame f4;
  do f4 = f.peer->Next();
  while (!std::holds_alternative<RstStreamFrame>(f4) && !std::holds_alternative<UnknownFrame>(f4));
  EXPECT_EQ(f4, Frame(RstStreamFrame{4, RstStatus::kFlowControlError}));
  f.RoundTrip();
  EXPECT_FALSE(f.session->Closed().Signaled());
  // The connection's window is 4 MiB, granted back as data arrives.
  f.Open(6);
  // Only the header: the payload is never read.
  std::string header;
  AppendDataFrameHeader(header, 6, 0, 4 * kMiB + 1);
  f.peer->SendBytes(header);
  Frame goAway;
  do goAway = f.peer->Next();
  while (!std::holds_alternative<GoAwayFrame>(goAway) && !std::holds_alternative<UnknownFrame>(goAway));
  EXPECT_EQ(goAway, Frame(GoAwayFrame{6, GoAwayStatus::kProtocolError}));
  EXPECT_TRUE(testutil::Eventually([&] { return f.session->Closed().Signaled(); }));
}

// A block that inflates or decodes to too much refuses its stream; the
// connection, its compression context in step, goes on.
TEST(SpdySession, AStreamWithTooLargeFieldsIsRefusedAlone) {
  http::Header many;
  for (int i = 0; i < 3000; ++i) many.Add("requestid", "");
  const std::vector<std::pair<const char*, http::Header>> cases = {
      {"many empty values", many},
      {"one value of 70,000 bytes", {{"requestid", std::string(70000, 'v')}}},
  };
  for (const auto& [name, fields] : cases) {
    SessionFixture f;
    f.peer->Open(2, fields);
    EXPECT_EQ(f.peer->Expect<RstStreamFrame>(), (RstStreamFrame{2, RstStatus::kFrameTooLarge})) << name;
    auto next = f.Open(4);
    ASSERT_TRUE(next) << name;
    EXPECT_EQ(next->Headers().Get("requestid"), "4") << name;
    EXPECT_FALSE(f.session->Closed().Signaled()) << name;
    std::lock_guard lock(f.mu);
    EXPECT_FALSE(f.accepted.contains(2)) << name;
  }
}

// The next frame of kind T, passing over the others; an unknown frame when
// none comes within the bound.
template <class T>
Frame NextOfKind(ScriptedPeer& peer) {
  Frame f;
  do f = peer.Next();
  while (!std::holds_alternative<T>(f) && !std::holds_alternative<UnknownFrame>(f));
  return f;
}

bool IsResetOf(const Frame& f, uint32_t id) {
  const auto* rst = std::get_if<RstStreamFrame>(&f);
  return rst && rst->streamId == id;
}

// An initial window that would take an open stream's send window past
// 2^31-1 resets that stream (FLOW_CONTROL_ERROR); the others take it.
TEST(SpdySession, AnInitialWindowPushingAStreamPastTheMaximumResetsIt) {
  SessionFixture f;
  auto grown = f.Open(2);
  auto other = f.Open(4);
  f.peer->Send(WindowUpdateFrame{2, static_cast<uint32_t>(0x7fffffff - kInitialWindow)});
  f.peer->Send(SettingsFrame{.flags = 0, .settings = {{0, SettingId::kInitialWindowSize, kInitialWindow + 1}}});
  EXPECT_EQ(NextOfKind<RstStreamFrame>(*f.peer), Frame(RstStreamFrame{2, RstStatus::kFlowControlError}));
  EXPECT_FALSE(grown->Write(std::string_view("x")));
  ASSERT_TRUE(other->Write(std::string_view("still open")));
  EXPECT_EQ(NextOfKind<DataFrame>(*f.peer), Frame(DataFrame{4, 0, "still open"}));
  EXPECT_FALSE(f.session->Closed().Signaled());
}

// An update of the connection's window wakes only writers it lets send:
// with many writers waiting for it, each one-byte update wakes about one,
// and every writer gets its byte out.
TEST(SpdySession, AConnectionUpdateWakesOnlyTheWritersItLetsSend) {
  SessionFixture f;
  f.peer->Send(SettingsFrame{.flags = 0, .settings = {{0, SettingId::kInitialWindowSize, 1u << 20}}});
  constexpr uint32_t kWriters = 128;
  std::vector<std::shared_ptr<SpdyStream>> streams;
  for (uint32_t id = 2; id <= 2 * kWriters; id += 2) streams.push_back(f.Open(id));
  // The connection's window, used up.
  ASSERT_TRUE(streams[0]->Write(std::string(kInitialWindow, 'x')));
  std::vector<std::jthread> writers;
  for (const auto& stream : streams) {
    writers.emplace_back([stream] { EXPECT_TRUE(stream->Write(std::string_view("w"))); });
  }
  ASSERT_TRUE(testutil::Eventually([&] { return f.session->WritersForTest().first == kWriters; }));
  const uint64_t before = f.session->WritersForTest().second;
  size_t bytes = 0;
  while (bytes < kInitialWindow) {
    Frame data = NextOfKind<DataFrame>(*f.peer);
    ASSERT_TRUE(std::holds_alternative<DataFrame>(data));
    bytes += std::get<DataFrame>(data).data.size();
  }
  // One byte more each time, once the last one went out.
  for (uint32_t i = 0; i < kWriters; ++i) {
    f.peer->Send(WindowUpdateFrame{0, 1});
    Frame data = NextOfKind<DataFrame>(*f.peer);
    ASSERT_TRUE(std::holds_alternative<DataFrame>(data));
    EXPECT_EQ(std::get<DataFrame>(data).data, "w");
  }
  writers.clear();
  const uint64_t wakeups = f.session->WritersForTest().second - before;
  EXPECT_LE(wakeups, 2 * kWriters);
}

// A writer in line for the connection's window whose stream's own window a
// smaller initial window shut cannot use the update: the next in line gets it.
TEST(SpdySession, AConnectionUpdatePassesOverAWriterWhoseStreamWindowShut) {
  SessionFixture f;
  f.peer->Send(SettingsFrame{.flags = 0, .settings = {{0, SettingId::kInitialWindowSize, 1u << 20}}});
  auto first = f.Open(2);
  auto second = f.Open(4);
  // The connection's window, used up by the first stream.
  ASSERT_TRUE(first->Write(std::string(kInitialWindow, 'x')));
  size_t bytes = 0;
  while (bytes < kInitialWindow) {
    Frame data = NextOfKind<DataFrame>(*f.peer);
    ASSERT_TRUE(std::holds_alternative<DataFrame>(data));
    bytes += std::get<DataFrame>(data).data.size();
  }
  std::jthread firstWriter([first] { (void)first->Write(std::string_view("a")); });
  ASSERT_TRUE(testutil::Eventually([&] { return f.session->WritersForTest().first == 1; }));
  std::jthread secondWriter([second] { EXPECT_TRUE(second->Write(std::string_view("b"))); });
  ASSERT_TRUE(testutil::Eventually([&] { return f.session->WritersForTest().first == 2; }));
  // Back to the initial window: the first stream's window is 0 now, the
  // second's 64 KiB. The settings wake both writers; the update comes once
  // both wait again, so that only the line can hand it to the second.
  const uint64_t wakeups = f.session->WritersForTest().second;
  f.peer->Send(SettingsFrame{.flags = 0, .settings = {{0, SettingId::kInitialWindowSize, kInitialWindow}}});
  ASSERT_TRUE(testutil::Eventually([&] { return f.session->WritersForTest().second >= wakeups + 2; }));
  f.peer->Send(WindowUpdateFrame{0, 1});
  EXPECT_EQ(NextOfKind<DataFrame>(*f.peer), Frame(DataFrame{4, 0, "b"}));
  // Its write has gone out whole before the session closes.
  secondWriter.join();
  // The first writer waits for its stream's window still.
  EXPECT_EQ(f.session->WritersForTest().first, 1u);
  f.session->CloseWithError(errors::New("test over"));
}

TEST(SpdySession, StreamsPastTheAnnouncedLimitAreRefused) {
  SessionFixture f;
  EXPECT_EQ(f.hello.settings.at(0), (Setting{0, SettingId::kMaxConcurrentStreams, kMaxConcurrentStreams}));
  uint32_t id = 2;
  for (uint32_t i = 0; i < kMaxConcurrentStreams; ++i, id += 2) {
    f.peer->Open(id, {});
    // The replies are read as they come, or the session's writes would wait.
    if (i % 64 == 63) f.RoundTrip();
  }
  ASSERT_TRUE(f.Accepted(id - 2));
  f.peer->Open(id, {});
  EXPECT_EQ(f.peer->Expect<RstStreamFrame>(), (RstStreamFrame{id, RstStatus::kRefusedStream}));
  // One ends both ways: there is room again.
  ASSERT_TRUE(f.Accepted(2)->Close());
  f.peer->Send(DataFrame{2, kFlagFin, ""});
  f.peer->Open(id + 2, {});
  EXPECT_TRUE(f.Accepted(id + 2));
}

// The forwarder's side keeps to the agent's limit: a stream beyond it is
// opened once one of its own has ended.
TEST(SpdySession, OpeningWaitsWhileThePeersLimitIsReached) {
  SessionFixture f(Role::kServer);
  f.peer->Send(SettingsFrame{.flags = 0, .settings = {{0, SettingId::kMaxConcurrentStreams, 1}}});
  f.RoundTrip();
  auto first = f.session->OpenStream({});
  ASSERT_TRUE(first);
  EXPECT_EQ(f.peer->Expect<SynStreamFrame>().streamId, 2u);
  std::atomic<bool> opened{false};
  std::jthread second([&] {
    auto s = f.session->OpenStream({});
    EXPECT_TRUE(s);
    opened = true;
  });
  // Nothing goes out for the second while the first is open.
  f.RoundTrip();
  EXPECT_FALSE(opened.load());
  f.peer->Send(RstStreamFrame{2, RstStatus::kCancel});
  EXPECT_EQ(f.peer->Expect<SynStreamFrame>().streamId, 4u);
  second.join();
  EXPECT_TRUE(opened.load());
}

// The reading thread never waits for a write: while a write holds the turn
// because the peer stopped reading, the peer's ping is taken in and the
// data behind it reaches its stream.
TEST(SpdySession, AWriteStuckInTheSocketHoldsBackNoFrameOfThePeer) {
  SessionFixture f;
  auto writing = f.Open(2);
  auto reading = f.Open(4);
  f.RoundTrip();  // the replies are out
  f.conn->Hold();
  Event written;
  std::jthread writer([&] {
    (void)writing->Write(std::string_view("stuck"));
    written.Signal();
  });
  ASSERT_TRUE(f.conn->WriteWaits());
  f.peer->Send(PingFrame{f.nextPing});
  f.peer->Send(DataFrame{4, 0, "behind the ping"});
  Drain drain(reading, 15);
  EXPECT_TRUE(testutil::Eventually([&] { return drain.got == 15; }, 10s));
  EXPECT_FALSE(written.Signaled());
  f.conn->Release();
  EXPECT_EQ(WaitAny({written}, std::chrono::steady_clock::now() + 10s), 0);
}

// A stream's call neither waits on a peer that leaves the control frames
// unread nor judges it: a reset, an end or a grant of window that finds the
// queue full is queued all the same, and the session goes on once the peer
// reads again.
TEST(SpdySession, AStreamCallFindingTheControlQueueFullNeitherWaitsNorCloses) {
  static constexpr size_t kHalfWindow = kStreamReceiveWindow / 2;
  struct Case {
    const char* name;
    // Before the queue fills: what the call needs.
    std::function<void(SessionFixture&)> prepare;
    std::function<void(SessionFixture&, std::shared_ptr<SpdyStream>)> call;
    // What the call sends.
    Frame sent;
  };
  const Case cases[] = {
      {"reset", [](SessionFixture&) {}, [](SessionFixture&, std::shared_ptr<SpdyStream> s) { (void)s->Reset(); },
       RstStreamFrame{2, RstStatus::kCancel}},
      {"close", [](SessionFixture&) {}, [](SessionFixture&, std::shared_ptr<SpdyStream> s) { (void)s->Close(); },
       DataFrame{2, kFlagFin, ""}},
      {"last handle dropped", [](SessionFixture&) {},
       [](SessionFixture& f, std::shared_ptr<SpdyStream> s) {
         f.Forget(2);
         s.reset();
       },
       RstStreamFrame{2, RstStatus::kCancel}},
      {"read giving window back",
       [](SessionFixture& f) {
         ASSERT_TRUE(f.peer->SendWithinWindows(2, kHalfWindow));
         f.RoundTrip();  // all of it arrived
       },
       [](SessionFixture&, std::shared_ptr<SpdyStream> s) {
         std::vector<char> buf(kHalfWindow);
         EXPECT_EQ(s->Read(buf).value_or(0), kHalfWindow);
       },
       WindowUpdateFrame{2, kHalfWindow}},
  };
  for (const Case& c : cases) {
    SessionFixture f;
    auto stream = f.Open(2);
    c.prepare(f);
    f.RoundTrip();  // nothing left unwritten
    f.StopReading();
    f.FillControlQueue();
    if (::testing::Test::HasFatalFailure()) return;
    Event returned;
    std::jthread caller([&] {
      c.call(f, std::move(stream));
      returned.Signal();
    });
    EXPECT_EQ(WaitAny({returned}, std::chrono::steady_clock::now() + 10s), 0) << c.name;
    EXPECT_FALSE(f.session->Closed().Signaled()) << c.name << ": " << f.session->Err().Message();
    f.conn->Release();
    const std::vector<Frame> got = f.FramesUpToRoundTrip();
    EXPECT_EQ(std::ranges::count(got, c.sent), 1) << c.name;
    EXPECT_FALSE(f.session->Closed().Signaled()) << c.name;
  }
}

// The peer counts as having stopped reading once frames waited for it the
// stall bound with no write getting any out, however many wait: the reading
// thread, waiting for room, closes the session then and not before. The
// time before the frames began to wait, and before the last write that got
// out, counts for nothing.
TEST(SpdySession, TheSessionClosesOnceFramesWaitedTheStallBoundWithNoWriteOut) {
  SessionFixture f;
  // A writer with nothing to write is not stalled, however long.
  f.clock.Advance(10 * kWriteStallTimeout);
  f.StopReading();
  f.FillControlQueue();
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_TRUE(f.OpenAfter(kWriteStallTimeout - 1s)) << f.session->Err().Message();
  // One write gets out: the echo that waited. The next, of the frames
  // queued so far, waits, and the queue fills again behind it.
  const size_t written = f.conn->Written();
  f.conn->PassOne();
  ASSERT_TRUE(f.conn->WriteWaits(written + 1));
  f.FillControlQueue();
  if (::testing::Test::HasFatalFailure()) return;
  // The oldest frames have waited longer than the bound by now, but no
  // write has been stuck for that long.
  EXPECT_TRUE(f.OpenAfter(2s)) << f.session->Err().Message();
  EXPECT_TRUE(f.OpenAfter(kWriteStallTimeout - 2s - 1ms)) << f.session->Err().Message();
  f.clock.Advance(1ms);
  ASSERT_EQ(WaitAny({f.session->Closed()}, std::chrono::steady_clock::now() + 10s), 0);
  EXPECT_TRUE(errors::IsTimeout(f.session->Err())) << f.session->Err().Message();
  EXPECT_THAT(f.session->Err().Message(), ::testing::HasSubstr("the peer read none of the frames waiting for it"));
}

// The peer stops reading for a moment while this side resets streams, and
// sends those streams all their windows allow in small frames: each of them
// is reset once, however many frames were on their way; nothing piles up,
// another stream's end closes nothing, and the rest go on.
TEST(SpdySession, DataForStreamsResetDuringAStallGetsNoFurtherReset) {
  SessionFixture f;
  constexpr uint32_t kReset[] = {2, 4, 6, 8};
  std::vector<std::shared_ptr<SpdyStream>> reset;
  for (const uint32_t id : kReset) reset.push_back(f.Open(id));
  auto ending = f.Open(10);
  auto going = f.Open(12);
  f.RoundTrip();
  f.StopReading();
  for (auto& stream : reset) ASSERT_TRUE(stream->Reset());
  f.clock.Advance(1500ms);
  // The windows of the four streams are the connection's: 4 MiB in frames
  // of 900 bytes, 4,660 of them. Then a stream, whose acceptance shows that
  // all of it was taken in.
  std::jthread sender([&] {
    for (const uint32_t id : kReset) EXPECT_TRUE(f.peer->SendWithinWindows(id, kMiB, 900));
    f.peer->Open(14, {});
  });
  EXPECT_TRUE(f.Accepted(14));
  EXPECT_LE(f.session->QueuedControlFramesForTest(), 8u);
  ASSERT_TRUE(ending->Close());
  EXPECT_FALSE(f.session->Closed().Signaled()) << f.session->Err().Message();
  f.conn->Release();
  sender.join();
  const std::vector<Frame> got = f.FramesUpToRoundTrip();
  for (const uint32_t id : kReset) {
    EXPECT_EQ(std::ranges::count_if(got, [&](const Frame& fr) { return IsResetOf(fr, id); }), 1) << id;
    EXPECT_EQ(std::ranges::count(got, Frame(RstStreamFrame{id, RstStatus::kCancel})), 1) << id;
  }
  EXPECT_EQ(std::ranges::count(got, Frame(DataFrame{10, kFlagFin, ""})), 1);
  Drain drain(going, kMiB);
  EXPECT_TRUE(f.peer->SendWithinWindows(12, kMiB)) << "the windows stayed shut";
  EXPECT_TRUE(testutil::Eventually([&] { return drain.got.load() == kMiB; }));
  EXPECT_FALSE(f.session->Closed().Signaled());
}

// A peer that opens streams and cancels them while it reads nothing gets no
// reply for any of them: the replies not yet written are taken back, and
// the control queue holds no more than the one of the stream it kept.
TEST(SpdySession, StreamsOpenedAndCancelledDuringAStallGetNoReply) {
  SessionFixture f;
  f.StopReading();
  constexpr uint32_t kCancelled = 4096;
  constexpr uint32_t kKept = 2 * kCancelled + 2;
  std::jthread opener([&] {
    for (uint32_t id = 2; id < kKept; id += 2) {
      f.peer->Open(id, {});
      f.peer->Send(RstStreamFrame{id, RstStatus::kCancel});
    }
    f.peer->Open(kKept, {});
  });
  EXPECT_TRUE(f.Accepted(kKept));
  EXPECT_EQ(f.session->QueuedControlFramesForTest(), 1u);
  f.conn->Release();
  opener.join();
  const std::vector<Frame> got = f.FramesUpToRoundTrip();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<SynReplyFrame>(got[0]));
  EXPECT_EQ(std::get<SynReplyFrame>(got[0]).streamId, kKept);
}

// While the peer reads nothing, the window given back piles up in one update
// per stream: the two halves of a stream's window read, and the two halves
// of the connection's window that arrived, go out as one update each.
TEST(SpdySession, WindowUpdatesOfAStreamWaitingToBeWrittenMergeIntoOne) {
  SessionFixture f;
  std::vector<std::shared_ptr<SpdyStream>> streams;
  for (const uint32_t id : {2u, 4u, 6u, 8u}) streams.push_back(f.Open(id));
  f.RoundTrip();
  f.StopReading();
  for (const uint32_t id : {2u, 4u, 6u, 8u}) ASSERT_TRUE(f.peer->SendWithinWindows(id, kMiB));
  // The echo of a ping behind the data: all of it was handled once that is
  // queued, behind the grant of the connection's window.
  f.peer->Send(PingFrame{f.nextPing});
  f.nextPing += 2;
  ASSERT_TRUE(testutil::Eventually([&] { return f.session->QueuedControlFramesForTest() >= 2; }));
  std::vector<char> half(kMiB / 2);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(streams[0]->Read(half).value_or(0), kMiB / 2);
  EXPECT_EQ(f.session->QueuedControlFramesForTest(), 3u);
  f.conn->Release();
  const std::vector<Frame> got = f.FramesUpToRoundTrip();
  EXPECT_EQ(got, (std::vector<Frame>{WindowUpdateFrame{0, 4 * kMiB}, WindowUpdateFrame{2, kMiB}}));
}

// Every initial window of a SETTINGS frame is checked, and only the last
// one applies: one before it that would push a stream past the maximum
// resets nothing, one out of range still ends the session.
TEST(SpdySession, OnlyTheLastInitialWindowOfASettingsFrameApplies) {
  {
    SessionFixture f;
    auto grown = f.Open(2);
    f.peer->Send(WindowUpdateFrame{2, static_cast<uint32_t>(0x7fffffff - kInitialWindow)});
    f.peer->Send(SettingsFrame{.flags = 0,
                               .settings = {{0, SettingId::kInitialWindowSize, kInitialWindow + 1},
                                            {0, SettingId::kInitialWindowSize, kInitialWindow}}});
    f.RoundTrip();
    ASSERT_TRUE(grown->Write(std::string_view("x")));
    EXPECT_EQ(NextOfKind<DataFrame>(*f.peer), Frame(DataFrame{2, 0, "x"}));
    EXPECT_FALSE(f.session->Closed().Signaled());
  }
  {
    SessionFixture f;
    f.peer->Send(SettingsFrame{.flags = 0,
                               .settings = {{0, SettingId::kInitialWindowSize, 0x80000000},
                                            {0, SettingId::kInitialWindowSize, kInitialWindow}}});
    EXPECT_EQ(NextOfKind<GoAwayFrame>(*f.peer), Frame(GoAwayFrame{0, GoAwayStatus::kProtocolError}));
    EXPECT_TRUE(testutil::Eventually([&] { return f.session->Closed().Signaled(); }));
  }
}

}  // namespace
}  // namespace corvanesync::tunnel
