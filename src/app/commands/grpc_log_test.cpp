// gRPC's own log lines take the program's log form and destination.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/child_run_testing.h"
#include "app/commands/migration_command.h"
#include "base/utils/strings.h"
#include "fakeplatform/fakeplatform.h"

namespace corvanesync::cmd {
namespace {

using testing::ChildRun;
using testing::TempDir;

using testing::kExe;

// A platform whose CA the command does not trust: the TLS handshake fails
// inside gRPC, which logs it.
TEST(GRPCLogs, FollowLogJSONAndLogFile) {
  TempDir dir;
  auto platform = fakeplatform::FakePlatform::Start({}).value();
  const std::string logFile = dir.File("command.log");
  ChildRun run(dir, kExe, {"status", "--log.json", "--log.file", logFile},
               {"CORVANE_GRAPH_API_KEY=test-key", "CORVANE_GRAPH_API_SECRET=test-secret",
                "CORVANE_GRAPH_DEPLOYMENT_ID=test-deployment", "CORVANE_GRAPH_API_ENDPOINT=" + platform->Endpoint()});
  EXPECT_EQ(run.ExitCode(), 1) << run.Output();

  for (const auto& [where, text] :
       {std::pair{"standard error", run.Stderr()}, std::pair{"the log file", os::ReadFile(logFile).value_or("")}}) {
    int fromGRPC = 0;
    for (auto line : utils::Split(text, '\n')) {
      if (line.empty()) continue;
      const auto event = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(event.is_discarded()) << where << " holds a line that is no JSON: " << line;
      if (event.value("component", "") == "grpc" && event.value("level", "") == "error") ++fromGRPC;
    }
    EXPECT_GT(fromGRPC, 0) << where << ":\n" << text;
  }
}

}  // namespace
}  // namespace corvanesync::cmd
