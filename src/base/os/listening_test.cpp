#include "base/os/listening.h"

#include <gtest/gtest.h>

#include "base/os/test_util.h"

namespace corvanesync::os {
namespace {

using namespace std::chrono_literals;

// A listener makes its process listen on its port; a connection on that
// port (even one it accepted there) does not, nor does sharing the network
// with the listener.
TEST(ListensOn, OnlyTheProcessHoldingAListenerListensOnItsPort) {
  auto listener = ListenLoopback(0);
  ASSERT_TRUE(listener) << listener.error().Message();
  const int port = LocalPort(listener->get()).value();
  auto client = DialTCP4("127.0.0.1", port);
  ASSERT_TRUE(client) << client.error().Message();
  auto accepted = Accept(listener->get());
  ASSERT_TRUE(accepted) << accepted.error().Message();
  auto sleeper = StartProcess({.path = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(sleeper) << sleeper.error().Message();

  EXPECT_EQ(ListensOn(CurrentPid(), port).value_or(false), true);
  EXPECT_EQ(ListensOn(CurrentPid(), LocalPort(client->get()).value()).value_or(true), false);
  EXPECT_EQ(ListensOn(*sleeper, port).value_or(true), false);
  listener->reset();
  EXPECT_EQ(ListensOn(CurrentPid(), port).value_or(true), false) << "only the accepted connection is left there";

  ASSERT_TRUE(SendSignal(*sleeper, Signal::kKill));
  ASSERT_TRUE(WaitProcess(Background(), *sleeper, 20s));
  auto gone = ListensOn(*sleeper, port);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotExist(gone.error())) << gone.error().Message();
}

}  // namespace
}  // namespace corvanesync::os
