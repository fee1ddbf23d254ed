// For the command tests: the executable run as a child process with only
// the given environment, its standard output and error kept in files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/os/platform.h"
#include "base/os/test_util.h"

namespace corvanesync::cmd::testing {

using os::testing::Child;
using os::testing::Eventually;
using os::testing::TempDir;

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
    return Eventually([&] { return Output().find(text) != std::string::npos; });
  }
  os::Pid pid() const { return child_.pid(); }
  int ExitCode() {
    auto status = child_.Wait();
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
