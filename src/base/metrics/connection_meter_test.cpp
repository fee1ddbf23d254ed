/*
 * Checks the meters from the reader's side: events go in through the meter or ObserveClose, and
 * values come back through the text exposition. The fixture gives a test its own registry, so
 * counts start at zero, while the last test uses the process-wide one and compares against earlier
 * values. One test moves real bytes over a loopback socket and closes it twice.
 */
#include "base/metrics/connection_meter.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/metrics/text_format.h"
#include "base/os/test_util.h"

namespace corvanesync::metrics {
namespace {

// The value of the client metric `name` for (group, addr), read the way a
// scraper reads it: through the text exposition; 0 when absent.
double ClientValue(const Registry& reg, std::string_view name, std::string_view group, std::string_view addr) {
  Result<std::vector<MetricFamily>> families = ParseText(FormatText(reg.Gather()));
  EXPECT_TRUE(families) << families.error().Message();
  for (const MetricFamily& f : *families) {
    // For example "bytes_in" selects the family "corvanesync_client_bytes_in".
    if (f.name != fmt::format("corvanesync_client_{}", name)) continue;
    for (const Sample& s : f.samples) {
      if (*s.LabelValue("group") == group && *s.LabelValue("addr") == addr) return s.value;
    }
  }
  // A label pair that was never touched reads as 0, which lets tests expect 0 failed closes
  // without creating the series.
  return 0;
}

// Members are initialised in declaration order: `client` registers in `reg` and `meter` takes
// `client`, so the order must stay.
struct MeterFixture {
  Registry reg;
  ClientMetrics client = RegisterStandardMetrics(reg).client;
  ConnectionMeter meter{"coordinator", client};
  double Value(std::string_view name, std::string_view addr) const {
    return ClientValue(reg, name, meter.group(), addr);
  }
};

TEST(ConnectionMeter, TwoConnectionsToOneAddressAndOneClosedLeaveOneOpen) {
  MeterFixture f;
  f.meter.Opened("127.0.0.1:8529");
  f.meter.Opened("127.0.0.1:8529");
  f.meter.Opened("127.0.0.2:8529");
  // An empty error is a clean close: 2 opened - 1 closed leaves 1, and the other address keeps its
  // own count.
  ObserveClose(f.meter, "127.0.0.1:8529", Error());
  EXPECT_EQ(f.Value("connections", "127.0.0.1:8529"), 1);
  EXPECT_EQ(f.Value("connections", "127.0.0.2:8529"), 1);
  EXPECT_EQ(f.Value("failed_closed_connections", "127.0.0.1:8529"), 0);
}

TEST(ConnectionMeter, CloseOutcomesCountOnlyRealNetworkFailures) {
  const std::string addr = "127.0.0.1:8529";
  auto net_err = [&](std::string_view message) {
    return errors::NetOp("close", "tcp", addr, errors::New(std::string(message)));
  };
  struct Case {
    std::string_view what;
    Error err;
    double connections;
    double failed;
  };
  // The numbers are the expected connections and failed closes after one Opened and one close, so
  // only the clean close gets from 1 to 0.
  const Case cases[] = {
      {"closed cleanly", Error(), 0, 0},
      {"network failure", net_err("connection reset by peer"), 1, 1},
      {"wrapped network failure", errors::Wrap(net_err("broken pipe"), "closing"), 1, 1},
      {"closed twice", net_err(kUseOfClosedConnection), 1, 0},
      {"not a network error", errors::New("something else"), 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new registry per case keeps counts from carrying over.
    MeterFixture f;
    f.meter.Opened(addr);
    ObserveClose(f.meter, addr, c.err);
    EXPECT_EQ(f.Value("connections", addr), c.connections);
    EXPECT_EQ(f.Value("failed_closed_connections", addr), c.failed);
  }
}

// Errors of a socket close as a transport reports them.
Error CloseSocket(int fd, const std::string& addr) {
  if (::close(fd) == 0) return {};
  // Closing a descriptor that is already closed sets EBADF, which is given the phrase ObserveClose
  // looks for; other codes stay ordinary failures.
  Error inner = errno == EBADF ? errors::New(std::string(kUseOfClosedConnection)) : errors::Errno(errno);
  return errors::NetOp("close", "tcp", addr, inner);
}

TEST(ConnectionMeter, CountsExactlyTheBytesOfARealLoopbackConnection) {
  os::testing::LoopbackListener listener(1);
  const std::string addr = listener.Address();

  // Over thirty times the 4096-byte read buffer, so the count has to add up across at least 31
  // reads.
  constexpr size_t kReply = 123457;
  // Declared after the listener, so its destructor joins the thread before the listener it uses
  // goes away.
  std::jthread server([&listener] {
    const os::UniqueFd accepted = listener.Accept();
    const int conn = accepted.get();
    char request[5];
    size_t got = 0;
    // A read may return fewer bytes than asked for. Taking all five also matters for the close:
    // closing a TCP socket with unread input can reset the connection and cost the client part of
    // the reply.
    while (got < sizeof request) {
      ssize_t n = ::read(conn, request + got, sizeof request - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    std::string reply(kReply, 'r');
    // A write may be partial too, so it resumes at `sent`.
    for (size_t sent = 0; sent < reply.size();) {
      ssize_t n = ::write(conn, reply.data() + sent, reply.size() - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  });

  MeterFixture f;
  // Closed by hand below: the test closes it twice.
  const int fd = os::testing::ConnectLoopback(listener.port()).release();
  ASSERT_GE(fd, 0);
  f.meter.Opened(addr);
  ASSERT_EQ(::write(fd, "hello", 5), 5);
  f.meter.BytesOut(addr, 5);
  char buf[4096];
  // Ends when read returns 0, once the server side has closed after its reply.
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    f.meter.BytesIn(addr, static_cast<uint64_t>(n));
  }
  EXPECT_EQ(f.Value("bytes_in", addr), kReply);
  EXPECT_EQ(f.Value("bytes_out", addr), 5);
  EXPECT_EQ(f.Value("connections", addr), 1);

  // The first close succeeds, so the gauge goes from 1 to 0.
  ObserveClose(f.meter, addr, CloseSocket(fd, addr));
  EXPECT_EQ(f.Value("connections", addr), 0);
  // Now EBADF: nothing is reported, so the gauge does not drop to -1 and no failure is counted.
  ObserveClose(f.meter, addr, CloseSocket(fd, addr));  // a second close
  EXPECT_EQ(f.Value("connections", addr), 0);
  EXPECT_EQ(f.Value("failed_closed_connections", addr), 0);
}

TEST(ConnectionMeter, EachPeerGroupConstructorCountsUnderItsGroupInTheDefaultRegistry) {
  const std::pair<std::function<ConnectionObserver&()>, std::string_view> groups[] = {
      {NewMetricsCoordinatorTransportConnection, "coordinator"},
      {NewMetricsAgencyTransportConnection, "agency"},
      {NewMetricsDBServerTransportConnection, "dbserver"},
      {NewMetricsCorvanesyncInternalTransportConnection, "internal"},
      {NewMetricsCorvanesyncExternalTransportConnection, "external"},
  };
  const std::string addr = "127.0.0.1:65001";
  for (const auto& [make, group] : groups) {
    SCOPED_TRACE(group);
    ConnectionObserver& meter = make();
    EXPECT_EQ(&meter, &make()) << "one meter per group for the process";
    // The default registry outlives a single test run and counters do not go back, so the check is
    // on the difference of 10.
    double before = ClientValue(DefaultRegistry(), "bytes_in", group, addr);
    meter.Opened(addr);
    meter.BytesIn(addr, 10);
    EXPECT_EQ(ClientValue(DefaultRegistry(), "bytes_in", group, addr), before + 10);
    EXPECT_EQ(ClientValue(DefaultRegistry(), "connections", group, addr), 1);
    // Brings the gauge back to 0, so that a repeated run in the same process finds 1 again after
    // Opened.
    meter.Closed(addr, false);
  }
}

}  // namespace
}  // namespace corvanesync::metrics
