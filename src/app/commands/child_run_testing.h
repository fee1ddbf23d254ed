// For the command tests: the executable run as a child process with only
// the given environment, its standard output and error kept in files.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/os/platform.h"
#include "base/os/test_util.h"

namespace corvanesync::cmd::testing {

using os::testing::Child;
using os::testing::Eventually;
using os::testing::TempDir;

// How long a test waits for a child's output, for its end or for what it
// makes another process do. A loaded machine (CI may have 2 cores, shared
// with other tests) runs these sanitized executables many times slower than
// an idle one; a passing test never waits this long, so the bound is
// generous, and still below the test's own time limit.
inline constexpr Duration kChildBound = std::chrono::seconds(120);

// Eventually, with the bound for what a child process does.
template <class F>
bool EventuallyFromChild(F cond) {
  return Eventually(std::move(cond), kChildBound);
}

// The executables the command tests run, as the build placed them.
inline const std::string kExe = CORVANESYNC_MIGRATION_BIN;
inline const std::string kStub = STUBAGENT_BIN;

// Whether a command's output holds `part`.
inline bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// One run of an executable with only the given environment, its standard
// output and error in files of `dir`.
class ChildRun {
 public:
  ChildRun(const TempDir& dir, const std::string& exe, const std::vector<std::string>& args,
           const std::vector<std::string>& env = {})
      : out_(dir.File(fmt::format("out-{}", ++counter))),
        err_(dir.File(fmt::format("err-{}", counter))),
        child_("out=$1; err=$2; shift 2; exec env -i \"$@\" >\"$out\" 2>\"$err\"", Arguments(exe, args, env)) {}

  std::string Stdout() const { return os::ReadFile(out_).value_or(""); }
  std::string Stderr() const { return os::ReadFile(err_).value_or(""); }
  // Both, for messages that may go either way.
  std::string Output() const { return Stdout() + Stderr(); }
  bool WaitForOutput(std::string_view text) const {
    return EventuallyFromChild([&] { return Output().find(text) != std::string::npos; });
  }
  os::Pid pid() const { return child_.pid(); }
  int ExitCode() {
    auto status = child_.Wait(kChildBound);
    return status ? status->code : -1;
  }

 private:
  std::vector<std::string> Arguments(const std::string& exe, const std::vector<std::string>& args,
                                     const std::vector<std::string>& env) {
    std::vector<std::string> all = {out_, err_};
    all.insert(all.end(), env.begin(), env.end());
    all.push_back(exe);
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  static inline int counter = 0;
  std::string out_;
  std::string err_;
  Child child_;
};

}  // namespace corvanesync::cmd::testing
