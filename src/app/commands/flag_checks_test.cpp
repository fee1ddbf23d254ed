// Flag values checked before anything is asked of the local cluster or the
// platform: in-process for the checks themselves, and through the
// executable for the messages of each command.
#include "app/commands/flag_checks.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/child_run_testing.h"
#include "app/commands/migration_command.h"
#include "fakecluster/fakecluster.h"
#include "fakeplatform/fakeplatform.h"

namespace corvanesync::cmd {
namespace {

using testing::ChildRun;
using testing::Contains;
using testing::TempDir;

using testing::kExe;

// Makes a check's result comparable: a passing status gives an empty string, a failed one the full
// text of its error. Rows with an empty problem therefore demand success, and the others demand
// the message character for character, so a reworded message has to be changed here too.
std::string Problem(const Status& st) { return st ? "" : st.error().Message(); }

TEST(FlagChecks, PortsCountsAndEndpointsAreCheckedByValue) {
  struct Case {
    // Holds the outcome, not a call: each check runs while the table is being built, and the loop
    // after it only compares what was stored.
    Status check;
    std::string problem;  // empty: the value passes
  };
  // Numeric rows sit on both sides of each limit: 1 and 65535 pass as ports, while 0, 65536 and -1
  // fail. The file rows use the real file system, so they need a writable /tmp and no folder named
  // /no/such/folder.
  const std::vector<Case> cases = {
      {CheckPort("agent.master-port", 1), ""},
      {CheckPort("agent.master-port", 65535), ""},
      {CheckPort("agent.master-port", 0), "--agent.master-port must be a port between 1 and 65535, got 0"},
      {CheckPort("agent.worker-port", 65536), "--agent.worker-port must be a port between 1 and 65535, got 65536"},
      {CheckPort("agent.worker-port", -1), "--agent.worker-port must be a port between 1 and 65535, got -1"},
      {CheckDistinctPorts("agent.master-port", 8629, "agent.worker-port", 8729), ""},
      {CheckDistinctPorts("agent.master-port", 8629, "agent.worker-port", 8629),
       "--agent.master-port and --agent.worker-port must be different ports, both are 8629"},
      {CheckAtLeast("agent.worker.max-initial-sync-tasks", 1, 1), ""},
      {CheckAtLeast("agent.worker.max-initial-sync-tasks", 0, 1),
       "--agent.worker.max-initial-sync-tasks must be at least 1, got 0"},
      {CheckLogLevel("agent.log-level", "debug"), ""},
      {CheckLogLevel("agent.log-level", "WARNING,master=debug"), ""},
      {CheckLogLevel("agent.log-level", "verbose"),
       R"(--agent.log-level "verbose" is no log level: Unknown log level 'verbose')"},
      {CheckLogLevel("agent.log-level", "info,cli=loud"),
       R"(--agent.log-level "info,cli=loud" is no log level: Unknown log level 'loud')"},
      {CheckLogFile("agent.log-file", ""), ""},
      {CheckLogFile("agent.log-file", "/tmp/agent.log"), ""},
      {CheckLogFile("agent.log-file", "/no/such/folder/agent.log"),
       R"(--agent.log-file "/no/such/folder/agent.log" is no log file: the folder /no/such/folder does not exist)"},
      {CheckLogFile("agent.log-file", "/tmp"), R"(--agent.log-file "/tmp" is no log file: it is a folder)"},
      // Not even root creates files there.
      {CheckLogFile("agent.log-file", "/proc/sys/agent.log"),
       R"(--agent.log-file "/proc/sys/agent.log" is no log file: open /proc/sys/agent.log: No such file or )"
       "directory"},
      {CheckPIDFile("agent.pid-file", "/proc/sys/agent.pid"),
       R"(--agent.pid-file "/proc/sys/agent.pid" is no PID file: open /proc/sys/agent.pid: No such file or )"
       "directory"},
      {CheckPIDFile("agent.pid-file", "/proc/sys/run/agent.pid"),
       R"(--agent.pid-file "/proc/sys/run/agent.pid" is no PID file: mkdir /proc/sys/run: No such file or directory)"},
      {CheckPIDFile("agent.pid-file", "/tmp"), R"(--agent.pid-file "/tmp" is no PID file: it is not a regular file)"},
      {CheckPIDFile("agent.pid-file", "/dev/null"),
       R"(--agent.pid-file "/dev/null" is no PID file: it is not a regular file)"},
      {CheckListenHost("agent.listen-host", "127.0.0.1", 8629), ""},
      {CheckListenHost("agent.listen-host", "0.0.0.0", 8629), ""},
      {CheckListenHost("agent.listen-host", "::", 8629), ""},
      {CheckListenHost("agent.listen-host", "::1", 8629), ""},
      {CheckListenHost("agent.listen-host", "[::]", 8629),
       R"(--agent.listen-host "[::]" is no listen address: give it without brackets, as ::)"},
      {CheckListenHost("agent.listen-host", "localhost", 8629),
       R"(--agent.listen-host "localhost" is no listen address: address localhost:8629: invalid host localhost)"},
      {CheckClusterEndpoint("source.endpoint", "http://coordinator:8529"), ""},
      {CheckClusterEndpoint("source.endpoint", "https://coordinator:8529/"), ""},
      {CheckClusterEndpoint("source.endpoint", "tcp://10.0.0.1:8529"), ""},
      {CheckClusterEndpoint("source.endpoint", "SSL://[::1]:8529"), ""},
      {CheckClusterEndpoint("source.endpoint", "https://user@coordinator"), ""},
      {CheckClusterEndpoint("source.endpoint", "ftp://coordinator:8529"),
       R"(--source.endpoint "ftp://coordinator:8529" is no coordinator endpoint: the scheme must be http, https, tcp )"
       "or ssl"},
      {CheckClusterEndpoint("source.endpoint", "coordinator:8529"),
       R"(--source.endpoint "coordinator:8529" is no coordinator endpoint: the scheme must be http, https, tcp or ssl)"},
      {CheckClusterEndpoint("source.endpoint", "http://coordinator:0"),
       R"(--source.endpoint "http://coordinator:0" is no coordinator endpoint: the port must be a number between 1 )"
       R"(and 65535, got "0")"},
      {CheckClusterEndpoint("source.endpoint", "http://coordinator:70000/_db"),
       R"(--source.endpoint "http://coordinator:70000/_db" is no coordinator endpoint: the port must be a number )"
       R"(between 1 and 65535, got "70000")"},
      {CheckClusterEndpoint("source.endpoint", "http://:8529"),
       R"(--source.endpoint "http://:8529" is no coordinator endpoint: the endpoint "http://:8529" is missing a )"
       "hostname"},
      {CheckPlatformEndpoint("corvane-graph.api-endpoint", "api.example"), ""},
      {CheckPlatformEndpoint("corvane-graph.api-endpoint", "https://api.example:8443"), ""},
      {CheckPlatformEndpoint("corvane-graph.api-endpoint", "http://api.example"),
       R"(--corvane-graph.api-endpoint "http://api.example" is no platform endpoint: the platform is reached over )"
       "TLS: give a host name, optionally with https:// and a port"},
  };
  // EXPECT rather than ASSERT, so that one wrong message does not hide the results of the rows
  // after it.
  for (const auto& c : cases) EXPECT_EQ(Problem(c.check), c.problem);
}

// A log file or PID file that would be created is looked at without a
// trace: created and removed again, with the PID file's missing folders.
TEST(FlagChecks, FilesToBeCreatedAreLeftAsTheyWere) {
  TempDir dir;
  EXPECT_EQ(Problem(CheckLogFile("agent.log-file", dir.File("agent.log"))), "");
  // Both run and run/deeper are missing, so the outermost missing folder is run, and the trial
  // folder belongs directly in the test's folder. Looking for run afterwards covers deeper as
  // well, which could not exist without it.
  EXPECT_EQ(Problem(CheckPIDFile("agent.pid-file", dir.File("run/deeper/agent.pid"))), "");
  // The parent folder exists this time, so the check tries a file in it instead of a folder.
  EXPECT_EQ(Problem(CheckPIDFile("agent.pid-file", dir.File("agent.pid"))), "");
  EXPECT_FALSE(std::filesystem::exists(dir.File("agent.log")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("run")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("agent.pid")));
  // Cleaning up must stop at what the check itself made: a folder that was there before stays,
  // even when it is empty.
  EXPECT_TRUE(std::filesystem::exists(dir.path()));
}

// A log file is judged where an open of it lands: a link where it leads,
// dangling or not; a pipe or a device as it is, never opened; the
// opening process's own descriptors are refused: the agent's outlive no
// `start`.
TEST(FlagChecks, ALogFileIsJudgedWhereItLeads) {
  TempDir dir;
  // The expected messages name paths with their links followed. If the temporary folder were
  // itself reached through a link, its unresolved name would not match the one a message reports.
  const std::string root = os::RealPath(dir.path().string()).value();
  // The content matters later: reading it back shows that checking an existing log file neither
  // truncates it nor writes to it.
  ASSERT_TRUE(os::WriteFile(root + "/agent.log", "kept", 0600));
  ASSERT_EQ(::symlink((root + "/agent.log").c_str(), (root + "/working").c_str()), 0);
  // symlink() does not need its target to exist. This link dangles, but the target's folder is
  // there, so an open that may create files would succeed, and the value has to pass.
  ASSERT_EQ(::symlink((root + "/new.log").c_str(), (root + "/to-create").c_str()), 0);
  // Here the target's folder is missing too, so no open could create the file. The value has to
  // fail with a message that names both the link and the place it leads to.
  ASSERT_EQ(::symlink((root + "/missing/agent.log").c_str(), (root + "/dangling").c_str()), 0);
  // Nobody reads from this pipe. Opening it for writing only would block until a reader came, or
  // fail at once in non-blocking mode, so the row can pass only if the check decides without such
  // an open.
  ASSERT_EQ(::mkfifo((root + "/collector").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string problem;  // empty: the value passes
  };
  // /dev/stdout leads through /proc/self, which resolves to the process that asks. The checks run
  // inside the test, so its own process ID is in the expected text: with ID 4242 the target reads
  // /proc/4242/fd/1.
  const std::vector<Case> cases = {
      {root + "/working", ""},
      {root + "/to-create", ""},
      {root + "/collector", ""},
      {"/dev/null", ""},
      {root + "/dangling",
       fmt::format(R"(--agent.log-file "{0}/dangling" is no log file: it leads to {0}/missing/agent.log: the folder )"
                   "{0}/missing does not exist",
                   root)},
      {"/dev/stdout",
       fmt::format(R"(--agent.log-file "/dev/stdout" is no log file: it leads to /proc/{}/fd/1, a descriptor of )"
                   "whichever process opens it: the agent's standard output and error are pipes that start reads "
                   "only while it runs, and it inherits no other descriptor",
                   os::CurrentPid())},
  };
  // The path is added to a failure because a row that should pass has no expected text that would
  // identify it.
  for (const auto& c : cases) EXPECT_EQ(Problem(CheckLogFile("agent.log-file", c.path)), c.problem) << c.path;
  // The check of to-create follows the link to its target's folder, but must leave nothing there
  // under the target's name.
  EXPECT_FALSE(std::filesystem::exists(root + "/new.log"));
  EXPECT_EQ(os::ReadFile(root + "/agent.log").value_or(""), "kept");
}

// The look never makes or removes the file or folder it is asked about:
// an agent launched meanwhile may create that very one, and must keep it.
TEST(FlagChecks, FilesToBeCreatedAreNeverMadeUnderTheirOwnNames) {
  TempDir dir;
  // Non-blocking mode is what ends the read loop further down: once the queue is empty, read()
  // returns -1 instead of waiting for an event that never comes.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch has to be in place before the first check, since earlier events are not reported. It
  // covers direct entries of the folder only, which is enough: agent.log, agent.pid and run would
  // all be created at that level.
  ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE | IN_DELETE), 0);
  EXPECT_EQ(Problem(CheckLogFile("agent.log-file", dir.File("agent.log"))), "");
  EXPECT_EQ(Problem(CheckPIDFile("agent.pid-file", dir.File("agent.pid"))), "");
  // The folder run is missing, so this call takes the path that tries a folder, and run is the
  // name that must not turn up among the events.
  EXPECT_EQ(Problem(CheckPIDFile("agent.pid-file", dir.File("run/agent.pid"))), "");
  // Events are queued by the calls themselves: all are there now.
  std::vector<std::string> touched;
  // Events are read in place through a cast, so the buffer needs the alignment of inotify_event.
  // It must also hold at least one event with the longest file name, 16 + 255 + 1 = 272 bytes, or
  // read() would fail.
  alignas(inotify_event) char buf[4096];
  // One read() can return several events, but only whole ones, so the inner loop never meets an
  // event cut off at the end of the buffer.
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      // A length of 0 means that the event carries no name. Otherwise the name ends with a null
      // byte and may be padded with more of them, so it is read as a C string and not by its
      // length.
      if (event->len > 0) touched.emplace_back(event->name);
      // Events vary in size, and the length includes the padding. The nine characters of agent.log
      // and their null byte are padded to 16, so the next event starts 16 + 16 = 32 bytes further
      // on.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  // Without this, the counts below would also be zero if the watch had reported nothing at all,
  // and the test would prove nothing.
  EXPECT_FALSE(touched.empty());  // the look did make something of its own
  for (const std::string name : {"agent.log", "agent.pid", "run"}) {
    // Creation and deletion both add the name to the list, so a count of zero rules out either
    // one.
    EXPECT_EQ(std::count(touched.begin(), touched.end(), name), 0) << name;
  }
}

// A local cluster and a platform that would answer, and what each command
// is given besides the flags of a case.
struct Targets {
  // Starts both servers and writes the certificate files before a command can run. The
  // expectations are of the EXPECT kind because ASSERT macros cannot be used in a constructor.
  Targets() {
    fakecluster::ClusterOptions opts;
    opts.coordinators = 1;
    opts.agents = 0;
    opts.jwt_secret = "cluster-secret";
    cluster = fakecluster::Cluster::Start(opts).value();
    fakeplatform::Scenario scenario;
    // Copied from the scenario's own ID so that the two agree; it has to happen before the
    // scenario is moved into the platform.
    scenario.record.set_deployment_id(scenario.deploymentID);
    platform = std::move(fakeplatform::FakePlatform::Start(std::move(scenario)).value());
    // The platform's certificate comes from its own CA. Run() hands this file to the child as an
    // extra CA, without which the TLS handshake would fail.
    EXPECT_TRUE(os::WriteFile(dir.File("platform-ca.pem"), platform->CACertificate(), 0644));
    EXPECT_TRUE(os::WriteFile(dir.File("empty.pem"), "", 0644));
    EXPECT_TRUE(os::WriteFile(dir.File("garbage.pem"), "-----BEGIN CERTIFICATE-----\nnot base64\n", 0644));
  }
  // Runs the executable with the command's name first and the case's flags after it. The arguments
  // are taken by value because the name is inserted into them.
  ChildRun Run(const std::string& command, std::vector<std::string> args) const {
    args.insert(args.begin(), command);
    // Supplies valid settings for a run, so that the flag of a case is the one bad value. This
    // counts on a flag winning over its variable: a case that passes --source.endpoint must be
    // judged by that value, not by the cluster address set here.
    std::vector<std::string> env = {"CORVANE_GRAPH_API_KEY=test-key",
                                    "CORVANE_GRAPH_API_SECRET=test-secret",
                                    "CORVANE_GRAPH_DEPLOYMENT_ID=test-deployment",
                                    "CORVANE_GRAPH_API_ENDPOINT=" + platform->Endpoint(),
                                    std::string(kExtraCAFileVariable) + "=" + dir.File("platform-ca.pem"),
                                    "CORVANESYNC_AGENT_PID_FILE=" + dir.File("agent.pid"),
                                    "CORVANESYNC_SOURCE_ENDPOINT=" + cluster->endpoints().front(),
                                    "CORVANESYNC_SOURCE_JWTSECRET=cluster-secret",
                                    "CORVANESYNC_SOURCE_SERVER_MODE=readonly",
                                    "TMPDIR=" + dir.path().string()};
    return ChildRun(dir, kExe, args, env);
  }

  // Declared first, so it is ready when the constructor writes files into it and is destroyed
  // last, after the platform and the cluster.
  TempDir dir;
  std::unique_ptr<fakecluster::Cluster> cluster;
  std::unique_ptr<fakeplatform::FakePlatform> platform;
};

TEST(FlagChecks, EveryCommandRefusesABadValueByItsFlagBeforeAskingAnything) {
  Targets targets;
  // Never created. It serves both as a certificate file that cannot be read and, with /agent.log
  // appended, as a folder that does not exist.
  const std::string missing = targets.dir.File("missing.pem");
  const std::string empty = targets.dir.File("empty.pem");
  const std::string garbage = targets.dir.File("garbage.pem");
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string message;
    std::string reason = {};  // the error attached to the message, if any
    // Used for the secret cases: the value given as a file name must not show up anywhere in what
    // the command prints.
    std::string never = {};   // must not appear in the output
  };
  // Messages are searched for within the output, so a row may hold just the part that identifies
  // the check. The case with only --agent.worker-port 8629 collides because the master port, left
  // at its default, is 8629 as well.
  const std::vector<Case> cases = {
      // A secret given to the flag that names its file is never echoed.
      {"set-server-mode",
       {"--source.jwt-secret", "S3cr3t"},
       "Failed to read cluster JWT secret from the file given by --source.jwt-secret",
       "No such file or directory",
       "S3cr3t"},
      {"start",
       {"--source.jwt-secret=S3cr3t"},
       "Failed to read cluster JWT secret from the file given by --source.jwt-secret",
       "No such file or directory",
       "S3cr3t"},
      {"set-server-mode",
       {"--source.cacert", empty},
       "Invalid CA certificate file " + empty + " given by --source.cacert",
       "the file is empty"},
      {"set-server-mode",
       {"--source.cacert", garbage},
       "Invalid CA certificate file " + garbage + " given by --source.cacert",
       "the file holds no valid certificate"},
      {"start", {"--source.cacert", missing}, "Failed to read " + missing, "No such file or directory"},
      {"start",
       {"--source.cacert", empty},
       "Invalid CA certificate file " + empty + " given by --source.cacert",
       "the file is empty"},
      {"set-server-mode",
       {"--source.endpoint", "ftp://127.0.0.1:8529"},
       R"(--source.endpoint "ftp://127.0.0.1:8529" is no coordinator endpoint: the scheme must be)"},
      {"start",
       {"--source.endpoint", "http://127.0.0.1:0"},
       R"(is no coordinator endpoint: the port must be a number between 1 and 65535, got "0")"},
      {"start", {"--agent.master-port", "0"}, "--agent.master-port must be a port between 1 and 65535, got 0"},
      {"start", {"--agent.worker-port", "65536"}, "--agent.worker-port must be a port between 1 and 65535, got 65536"},
      {"start",
       {"--agent.worker-port", "8629"},
       "--agent.master-port and --agent.worker-port must be different ports, both are 8629"},
      {"start",
       {"--agent.worker.max-initial-sync-tasks", "0"},
       "--agent.worker.max-initial-sync-tasks must be at least 1, got 0"},
      {"start", {"--agent.log-level", "verbose"}, R"(--agent.log-level "verbose" is no log level)"},
      {"start",
       {"--agent.log-file", missing + "/agent.log"},
       "is no log file: the folder " + missing + " does not exist"},
      // Each would end the agent at once, after the platform started the
      // replication.
      {"start",
       {"--agent.log-file", "/proc/sys/agent.log"},
       R"(--agent.log-file "/proc/sys/agent.log" is no log file: open /proc/sys/agent.log)"},
      {"start",
       {"--agent.pid-file", "/proc/sys/agent.pid"},
       R"(--agent.pid-file "/proc/sys/agent.pid" is no PID file: open /proc/sys/agent.pid)"},
      {"start",
       {"--agent.listen-host", "[::]"},
       R"(--agent.listen-host "[::]" is no listen address: give it without brackets, as ::)"},
      {"start",
       {"--corvane-graph.api-endpoint", "http://api.example"},
       R"(--corvane-graph.api-endpoint "http://api.example" is no platform endpoint)"},
      {"status",
       {"--corvane-graph.api-endpoint", "api.example:99999"},
       R"(the port must be a number between 1 and 65535, got "99999")"},
      {"stop",
       {"--corvane-graph.api-endpoint=https://api.example/v1"},
       R"(--corvane-graph.api-endpoint "https://api.example/v1" is no platform endpoint)"},
  };
  for (const auto& c : cases) {
    auto run = targets.Run(c.command, c.args);
    // A fatal message ends the process with 1, so a command that carried on and succeeded is
    // caught here.
    EXPECT_EQ(run.ExitCode(), 1) << c.message;
    const std::string out = run.Output();
    EXPECT_TRUE(Contains(out, c.message)) << c.message << "\n" << out;
    EXPECT_TRUE(Contains(out, c.reason)) << c.reason << "\n" << out;
    // The guard is needed because an empty text is contained in any output, which would fail each
    // row that forbids nothing.
    if (!c.never.empty()) {
      EXPECT_FALSE(Contains(out, c.never)) << out;
    }
  }
  // Looked at once, after all runs, because the servers are shared and a request from any case
  // would still be recorded. Both would have answered, so empty journals show that the values were
  // refused before a connection was used, not that a connection failed.
  EXPECT_EQ(targets.platform->Journal(), std::vector<std::string>{});
  EXPECT_EQ(targets.cluster->journal().Entries().size(), 0u);
}

TEST(FlagChecks, APlatformEndpointGivenAsAnHTTPSURLIsReachedOnItsPort) {
  Targets targets;
  // Endpoint() gives a host and port without a scheme, so the prefix makes it a full URL. The flag
  // replaces the plain form that Run() sets in the environment.
  auto run = targets.Run("status", {"--corvane-graph.api-endpoint", "https://" + targets.platform->Endpoint()});
  EXPECT_EQ(run.ExitCode(), 0) << run.Output();
  // Success alone would not show where the request went. One authentication recorded by this
  // platform proves that the port was kept when the scheme was taken off.
  EXPECT_EQ(targets.platform->Calls(fakeplatform::kAuthenticateAPIKey), 1);
}

}  // namespace
}  // namespace corvanesync::cmd
