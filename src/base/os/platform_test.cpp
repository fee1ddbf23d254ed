#include "base/os/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/os/test_util.h"
#include "base/runtime/thread_testing.h"

namespace corvanesync::os {
namespace {

using testing::Child;
using testing::Eventually;
using testing::TempDir;
using namespace std::chrono_literals;

TEST(StartProcess, PassesArgumentsAndExactlyTheGivenEnvironment) {
  auto pid =
      StartProcess({.path = "/bin/sh",
                    .args = {"-c", R"(test "$1" = "a b" && test "$FOO" = "x=y" && test -z "${HOME+set}")", "sh", "a b"},
                    .env = std::vector<std::string>{"FOO=x=y", "PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(pid) << pid.error().Message();
  auto st = WaitProcess(Background(), *pid, 20s);
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->code, 0);
}

TEST(StartProcess, MissingExecutableFailsAtStart) {
  auto pid = StartProcess({.path = "/nonexistent/corvanesync-agent"});
  ASSERT_FALSE(pid);
  EXPECT_TRUE(IsNotExist(pid.error())) << pid.error().Message();
}

// A PID-file lock or any other descriptor without close-on-exec must not
// live on in the child, and a signal mask blocked for a signal thread must
// not leave the child deaf to SIGTERM.
TEST(StartProcess, ChildInheritsNoDescriptorAndNoBlockedSignal) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 3);
  sigset_t term;
  sigset_t old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old), 0);

  Child fd_probe("test ! -e /proc/self/fd/$1", {std::to_string(leaked)});
  Child sleeper("exec sleep 30");
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked);

  auto probed = fd_probe.Wait();
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->code, 0);
  ASSERT_TRUE(SendSignal(sleeper.pid(), Signal::kTerminate));
  auto st = sleeper.Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->TerminatedBy(), Signal::kTerminate);
}

// A child given a descriptor for its standard error writes there, and its
// standard output still goes nowhere; the exit is told as it came.
TEST(StartProcess, StandardErrorGoesWhereTheCommandSays) {
  auto pipe = Pipe();
  ASSERT_TRUE(pipe) << pipe.error().Message();
  auto pid = StartProcess(
      {.path = "/bin/sh", .args = {"-c", "echo out; echo err >&2; exit 3"}, .stderr_fd = pipe->second.get()});
  ASSERT_TRUE(pid) << pid.error().Message();
  pipe->second.reset();  // the child holds the only write end now
  std::string got;
  char buf[256];
  for (;;) {
    auto n = ReadSome(pipe->first.get(), buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "err\n");
  auto st = WaitProcess(Background(), *pid, 20s);
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->String(), "exit status 3");
  EXPECT_EQ((ExitStatus{.code = -1, .signal = SIGKILL}).String(), "signal 9 (SIGKILL)");
}

TEST(WaitProcess, TimeoutOrEndedContextLeavesChildRunning) {
  Child child("exec sleep 30");
  auto timed_out = WaitProcess(Background(), child.pid(), 50ms);
  ASSERT_TRUE(timed_out);
  EXPECT_FALSE(*timed_out);

  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto cancelled = WaitProcess(ctx, child.pid());
  canceller.join();
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  EXPECT_TRUE(ProcessExists(child.pid()).value_or(false));
}

TEST(WaitProcess, ReportsExitCode) {
  Child child("exit 7");
  auto st = child.Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 7);
  EXPECT_EQ(st->TerminatedBy(), std::nullopt);
}

TEST(ProcessExists, TellsRunningFromGone) {
  Child child("exec sleep 30");
  EXPECT_TRUE(ProcessExists(child.pid()).value_or(false));
  EXPECT_TRUE(ProcessExists(1).value_or(false));  // not ours: EPERM or ours to signal, it exists
  ASSERT_TRUE(SendSignal(child.pid(), Signal::kKill));
  EXPECT_TRUE(Eventually([&] { return !ProcessExists(child.pid()).value_or(true); }));
  EXPECT_FALSE(ProcessExists(0));
}

TEST(ReadFile, ReadsContentAndReportsMissingFile) {
  TempDir dir;
  std::ofstream(dir.File("f")) << std::string(10000, 'x') << "end";
  auto content = ReadFile(dir.File("f"));
  ASSERT_TRUE(content);
  EXPECT_EQ(content->size(), 10003u);
  auto missing = ReadFile(dir.File("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_FALSE(IsNotExist(errors::New("no such file or directory")));
}

TEST(WriteFile, ReplacesContentAndLeavesExactlyTheMode) {
  TempDir dir;
  const std::string path = dir.File("sub/dir/key");
  ASSERT_TRUE(MkdirAll(dir.File("sub/dir"), 0755));
  ASSERT_TRUE(MkdirAll(dir.File("sub/dir"), 0755)) << "existing directories are fine";
  ASSERT_TRUE(WriteFile(path, "a longer old content", 0644));
  ASSERT_TRUE(WriteFile(path, "new", 0600));
  EXPECT_EQ(ReadFile(path).value_or(""), "new");
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
      << "a file that existed with wider permissions is narrowed";

  Status missing = WriteFile(dir.File("none/key"), "x", 0600);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(), "open " + dir.File("none/key") + ": No such file or directory");
  Status not_dir = MkdirAll(path + "/below", 0755);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(ErrnoOf(not_dir.error()), ENOTDIR);
}

// What a writer that appends would meet, found out without leaving a file
// where none was and without changing one that was there.
TEST(CheckAppendable, AnswersAsAnAppendingWriterWouldAndLeavesNoTrace) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("kept.log"), "kept", 0640));
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    int error;  // 0: appendable
  };
  const std::vector<Case> cases = {
      {dir.File("kept.log"), 0},
      {dir.File("new.log"), 0},
      {dir.File("none/new.log"), ENOENT},
      {dir.path().string(), EISDIR},
      {"/proc/sys/corvanesync-probe.log", ENOENT},  // not even root creates files there
      {dir.File("fifo"), 0},                        // no reader yet: the writer's open waits for one
      {"/dev/null", 0},
  };
  for (const auto& c : cases) {
    const Status st = CheckAppendable(c.path);
    EXPECT_EQ(st ? 0 : ErrnoOf(st.error()), c.error) << c.path;
  }
  EXPECT_EQ(ReadFile(dir.File("kept.log")).value_or(""), "kept");
  EXPECT_EQ(std::filesystem::status(dir.File("kept.log")).permissions(), std::filesystem::perms::owner_read |
                                                                             std::filesystem::perms::owner_write |
                                                                             std::filesystem::perms::group_read);
  EXPECT_FALSE(std::filesystem::exists(dir.File("new.log")));
  EXPECT_FALSE(std::filesystem::exists("/proc/sys/corvanesync-probe.log"));
}

// A log collector reading a pipe stops at the end of its input, which it
// sees once the last writer that came has gone: the look must not be one.
TEST(CheckAppendable, APipeIsNeverOpenedSoItsReaderSeesNoEnd) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  // POLLHUP tells a reader that a writer came and went since it opened.
  const auto hungUp = [&] {
    pollfd p{.fd = reader.get(), .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
  };
  EXPECT_TRUE(CheckAppendable(fifo));
  EXPECT_FALSE(hungUp()) << "the look opened the pipe";
  ASSERT_TRUE(UniqueFd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)).valid());
  EXPECT_TRUE(hungUp()) << "a writer that came and went is seen";
}

TEST(CheckAppendable, ASocketIsNoFileToAppendTo) {
  TempDir dir;
  const std::string path = dir.File("sock");
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock.valid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const Status st = CheckAppendable(path);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), path + " is neither a regular file, a pipe nor a character device");
}

// Where an open lands: through the folder's links as the system resolves
// them, then link by link at the last name, dangling or not; a process's
// descriptor is where the walk stops.
TEST(FollowLinks, LeadsWhereAnOpenWouldCreateOrFindTheFile) {
  TempDir dir;
  const std::string root = RealPath(dir.path().string()).value();
  ASSERT_TRUE(MkdirAll(root + "/real", 0700));
  ASSERT_TRUE(WriteFile(root + "/real/agent.log", "", 0600));
  const auto link = [&](const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), (root + "/" + name).c_str()), 0) << name;
  };
  link("real", "folder");
  link("real/agent.log", "working");
  link("working", "chained");
  link(root + "/real/missing.log", "dangling");
  link("none/agent.log", "dangling-into-nothing");
  link("loop-b", "loop-a");
  link("loop-a", "loop-b");
  link("/dev/stdout", "stdout");
  struct Case {
    std::string path;
    std::string leads;  // empty: fails
  };
  const std::vector<Case> cases = {
      {root + "/real/agent.log", root + "/real/agent.log"},
      {root + "/folder/agent.log", root + "/real/agent.log"},
      {root + "/working", root + "/real/agent.log"},
      {root + "/chained", root + "/real/agent.log"},
      {root + "/dangling", root + "/real/missing.log"},
      {root + "/dangling-into-nothing", root + "/none/agent.log"},
      {root + "/folder/none/deeper/agent.log", root + "/folder/none/deeper/agent.log"},
      {root + "/loop-a", ""},
      {root + "/stdout", fmt::format("/proc/{}/fd/1", CurrentPid())},
  };
  for (const auto& c : cases) {
    const auto leads = FollowLinks(c.path);
    EXPECT_EQ(leads.value_or(""), c.leads) << c.path;
  }
  EXPECT_EQ(ErrnoOf(FollowLinks(root + "/loop-a").error()), ELOOP);
  EXPECT_TRUE(IsDescriptorLink(FollowLinks("/dev/stdout").value_or("")));
  EXPECT_TRUE(IsDescriptorLink(FollowLinks("/dev/fd/2").value_or("")));
  EXPECT_TRUE(IsDescriptorLink(FollowLinks("/proc/thread-self/fd/0").value_or("")));
  EXPECT_FALSE(IsDescriptorLink(FollowLinks("/dev/null").value_or("")));
  EXPECT_FALSE(IsDescriptorLink("/proc/1/fdinfo/1"));
  EXPECT_FALSE(IsDescriptorLink("/proc/sys/fd/1"));
}

TEST(UniqueFd, ClosesOnceAndReportsTheSystemsAnswer) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  {
    UniqueFd write_end(fds[1]);
    UniqueFd moved = std::move(write_end);
    EXPECT_FALSE(write_end.valid());
    EXPECT_TRUE(moved.valid());
  }
  char c;
  EXPECT_EQ(::read(read_end.get(), &c, 1), 0) << "the write end was closed when its owner went";
  EXPECT_TRUE(read_end.Close());
  EXPECT_FALSE(read_end.valid());
  EXPECT_TRUE(read_end.Close()) << "nothing held, nothing to report";
  Status bad = UniqueFd(1 << 20).Close();
  ASSERT_FALSE(bad);
  EXPECT_EQ(ErrnoOf(bad.error()), EBADF);
}

TEST(Executable, IsThisTestProgram) {
  auto exe = Executable();
  ASSERT_TRUE(exe);
  EXPECT_EQ(std::filesystem::path(*exe).filename(), "common_test");
}

TEST(Lstat, DescribesTheEntryItselfAndItsOwner) {
  TempDir dir;
  ASSERT_TRUE(MkdirAll(dir.File("d"), 0700));
  ASSERT_EQ(::symlink(dir.File("d").c_str(), dir.File("link").c_str()), 0);
  auto d = Lstat(dir.File("d"));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_TRUE(d->isDir);
  EXPECT_FALSE(d->isSymlink);
  EXPECT_EQ(d->perm, 0700u);
  EXPECT_EQ(d->uid, CurrentUid());
  auto link = Lstat(dir.File("link"));
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->isSymlink);
  EXPECT_FALSE(link->isDir);
  auto missing = Lstat(dir.File("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST(ProcessArgs, NameTheChildsExecutableAndArguments) {
  auto pid = StartProcess({.path = "/bin/sleep", .args = {"30", "0"}});
  ASSERT_TRUE(pid) << pid.error().Message();
  // Until the child's exec has settled, the system names the parent's
  // executable and arguments, and then for a moment the new executable with
  // no arguments yet: wait for the child's own.
  const std::string want = std::filesystem::canonical("/bin/sleep").string();
  Result<std::string> exe = Fail(errors::New("not asked yet"));
  Result<std::vector<std::string>> args = Fail(errors::New("not asked yet"));
  EXPECT_TRUE(Eventually([&] {
    exe = ProcessExecutable(*pid);
    args = ProcessArgs(*pid);
    return exe && *exe == want && args && !args->empty();
  }));
  EXPECT_TRUE(SendSignal(*pid, Signal::kKill));
  ASSERT_TRUE(WaitProcess(Background(), *pid, 20s));
  ASSERT_TRUE(args) << args.error().Message();
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_EQ(*args, (std::vector<std::string>{"/bin/sleep", "30", "0"}));
  EXPECT_EQ(*exe, want);
}

// What a session's leader starts stays in its session; we are not in it.
TEST(SessionOf, AChildInASessionOfItsOwnLeadsItWithWhatItStarts) {
  TempDir dir;
  auto leader = StartProcess(
      {.path = "/bin/sh",
       .args = {"-c", R"(sleep 30 & echo $! >"$1.tmp" && mv "$1.tmp" "$1"; wait)", "sh", dir.File("started")},
       .attr = {.new_session = true}});
  ASSERT_TRUE(leader) << leader.error().Message();
  Pid started = 0;
  EXPECT_TRUE(Eventually([&] {
    started = std::atoi(ReadFile(dir.File("started")).value_or("0").c_str());
    return started > 0;
  }));
  EXPECT_EQ(SessionOf(*leader).value_or(0), *leader);
  EXPECT_EQ(SessionOf(started).value_or(0), *leader);
  EXPECT_NE(SessionOf(CurrentPid()).value_or(*leader), *leader);
  if (started > 0) {
    EXPECT_TRUE(SendSignal(started, Signal::kKill));
  }
  ASSERT_TRUE(WaitProcess(Background(), *leader, 20s));
  auto gone = SessionOf(*leader);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNoSuchProcess(gone.error())) << gone.error().Message();
}

TEST(PhysicalMemory, MatchesMemTotal) {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  while (meminfo >> key && key != "MemTotal:") meminfo.ignore(1 << 10, '\n');
  meminfo >> kib;
  auto bytes = PhysicalMemory();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, kib * 1024);
}

TEST(Interfaces, ListsLoopbackWithItsPrefix) {
  auto list = Interfaces();
  ASSERT_TRUE(list) << list.error().Message();
  auto lo = std::find_if(list->begin(), list->end(), [](const NetInterface& i) { return i.loopback; });
  ASSERT_NE(lo, list->end());
  EXPECT_TRUE(lo->up);
  auto v4 = std::find_if(lo->addresses.begin(), lo->addresses.end(),
                         [](const InterfaceAddress& a) { return a.ip == "127.0.0.1"; });
  ASSERT_NE(v4, lo->addresses.end());
  EXPECT_EQ(v4->prefix_length, 8);
}

TEST(Sockets, ALoopbackListenerAcceptsWhatDialTCP4Connects) {
  auto listener = ListenLoopback(0);
  ASSERT_TRUE(listener) << listener.error().Message();
  auto port = LocalPort(listener->get());
  ASSERT_TRUE(port) << port.error().Message();
  ASSERT_GT(*port, 0);
  auto dialed = DialTCP4("127.0.0.1", *port);
  ASSERT_TRUE(dialed) << dialed.error().Message();
  auto accepted = Accept(listener->get());
  ASSERT_TRUE(accepted) << accepted.error().Message();
  ASSERT_TRUE(SendAll(dialed->get(), "hi"));
  char buf[2];
  auto n = ReadSome(accepted->get(), buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buf, *n), "hi");

  // A listener shut down ends its Accept.
  ShutdownSocket(listener->get());
  EXPECT_FALSE(Accept(listener->get()));
  // Nothing listens there any more.
  auto refused = DialTCP4("127.0.0.1", *port);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::IsConnectionRefused(refused.error())) << refused.error().Message();
  EXPECT_EQ(DialTCP4("localhost", *port).error().Message(), "invalid IPv4 address \"localhost\"");
}

// What a server's listener would meet, told without listening: a port
// another socket listens on, an address of no interface of this host. A
// port only bound beside (address reuse, as a listener has it) is free.
TEST(Sockets, BindTCPFindsWhereAServerCouldNotListen) {
  auto listener = ListenLoopback(0);
  ASSERT_TRUE(listener) << listener.error().Message();
  const int taken = LocalPort(listener->get()).value_or(0);
  auto refused = BindTCP("127.0.0.1", taken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "bind: Address already in use");
  // Every address of the port is taken by a listener on one of them.
  EXPECT_FALSE(BindTCP("", taken));

  auto bound = BindTCP("127.0.0.1", 0);
  ASSERT_TRUE(bound) << bound.error().Message();
  const int port = LocalPort(bound->get()).value_or(0);
  auto beside = BindTCP("127.0.0.1", port);
  EXPECT_TRUE(beside) << beside.error().Message();
  // Bound is not listening: a connection is refused.
  EXPECT_FALSE(DialTCP4("127.0.0.1", port));

  auto foreign = BindTCP("192.0.2.1", 0);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(), "bind: Cannot assign requested address");
  EXPECT_EQ(BindTCP("localhost", 0).error().Message(), "invalid IP address localhost");
  // IPv6 only where this host's loopback has it.
  if (ReadFile("/proc/net/if_inet6").value_or("").find("00000000000000000000000000000001") != std::string::npos) {
    auto v6 = BindTCP("::1", 0);
    EXPECT_TRUE(v6) << v6.error().Message();
  }
}

// Mapped memory is the process's while held, writable to its end, and the
// system's again once destroyed.
TEST(MappedMemory, IsGivenBackWhenDestroyed) {
  constexpr size_t kSize = 64 << 20;
  auto vmSizeMiB = [] {
    const std::string status = ReadFile("/proc/self/status").value_or("");
    const size_t at = status.find("VmSize:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 7) / 1024;
  };
  const long before = vmSizeMiB();
  ASSERT_GT(before, 0);
  {
    auto memory = MappedMemory::Map(kSize);
    ASSERT_TRUE(memory) << memory.error().Message();
    ASSERT_EQ(memory->bytes().size(), kSize);
    memory->bytes().front() = 'a';
    memory->bytes().back() = 'z';
    EXPECT_GE(vmSizeMiB() - before, 64);
    MappedMemory moved = std::move(*memory);
    EXPECT_TRUE(memory->bytes().empty());
    EXPECT_EQ(moved.bytes().back(), 'z');
  }
  EXPECT_LT(vmSizeMiB() - before, 16);
}

// A thread started with default attributes gets the default stack in
// effect when it starts, whatever the stack limit the process started with;
// a size below the system's minimum is refused and changes nothing.
TEST(DefaultThreadStackSize, IsWhatAThreadStartedAfterwardsGets) {
  auto old = DefaultThreadStackSize();
  ASSERT_TRUE(old) << old.error().Message();
  ASSERT_GT(*old, 0u);
  // Other than the default in effect, whatever `ulimit -s` made it.
  const size_t kStack = *old == (size_t{64} << 20) ? size_t{32} << 20 : size_t{64} << 20;
  // The default is the process's: later tests of this shard get it back
  // however this one ends.
  struct Restore {
    size_t bytes;
    ~Restore() { (void)SetDefaultThreadStackSize(bytes); }
  } restore{*old};
  ASSERT_TRUE(SetDefaultThreadStackSize(kStack));
  EXPECT_EQ(DefaultThreadStackSize().value_or(0), kStack);

  const Status tooSmall = SetDefaultThreadStackSize(1024);
  ASSERT_FALSE(tooSmall);
  EXPECT_NE(tooSmall.error().Message().find("Invalid argument"), std::string::npos) << tooSmall.error().Message();
  EXPECT_EQ(DefaultThreadStackSize().value_or(0), kStack);

  // The thread's stack is mapped from its start until it is joined.
  const testutil::AddressSpace before = testutil::MeasureAddressSpace();
  ASSERT_GT(before.usable, 0);
  std::promise<long> started;
  std::promise<void> leave;
  std::thread held([&] {
    started.set_value(testutil::AddressSpaceGrowthMiB(before));
    leave.get_future().wait();
  });
  const long grown = started.get_future().get();
  leave.set_value();
  held.join();
  EXPECT_TRUE(SetDefaultThreadStackSize(*old));
  EXPECT_GE(grown, static_cast<long>(kStack >> 20) - 1) << "the thread's stack is smaller than the default set";
}

}  // namespace
}  // namespace corvanesync::os
