// Helpers for tests that run real child processes and use real files.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/os/platform.h"
#include "pkg/runtime/context.h"
#include "pkg/runtime/eventually.h"

namespace corvanesync::os::testing {

// A fresh directory, removed with everything in it at the end of the test.
// The one temporary directory of every test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvanesync-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // The path of `name` (which may hold "/") inside the directory.
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A child running `script` under /bin/sh with "$1".. = args; killed and
// reaped at the end of the test unless the test reaped it already.
class Child {
 public:
  explicit Child(const std::string& script, std::vector<std::string> args = {}, SysProcAttr attr = {}) {
    Command cmd{.path = "/bin/sh", .args = {"-c", script, "sh"}, .env = std::nullopt, .attr = attr};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    auto pid = StartProcess(cmd);
    if (!pid) {
      ADD_FAILURE() << pid.error().Message();
      return;
    }
    pid_ = *pid;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      // Best effort: a test that failed before reaping leaves no child behind.
      (void)SendSignal(pid_, Signal::kKill);
      (void)Wait();
    }
  }
  Pid pid() const { return pid_; }

  // Reaps the child, waiting at most 20 s.
  std::optional<ExitStatus> Wait() {
    auto st = WaitProcess(Background(), pid_, std::chrono::seconds(20));
    if (!st) {
      ADD_FAILURE() << st.error().Message();
      return std::nullopt;
    }
    if (*st) reaped_ = true;
    return *st;
  }

 private:
  Pid pid_ = -1;
  bool reaped_ = false;
};

using testutil::Eventually;

}  // namespace corvanesync::os::testing
