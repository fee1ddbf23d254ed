#include "base/logging/rotating_writer.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

#include "base/logging/format.h"
#include "base/os/platform.h"

namespace corvanesync::logging {

namespace {

// Reported on standard error itself, in the plain "date time message" form,
// because the logger cannot be trusted to reach anyone at this point.
void ReportRedirectFailure(const Error& err) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  const size_t n = std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S ", &tm);
  // Standard error is the last place left to report to.
  (void)os::WriteAll(STDERR_FILENO, fmt::format("{}Failed to redirect stderr to file: {}\n", std::string_view(stamp, n),
                                                err.Message()));
}

}  // namespace

Result<std::shared_ptr<RotatingWriter>> RotatingWriter::Open(std::string path, bool stderr_enabled) {
  std::shared_ptr<RotatingWriter> w(new RotatingWriter(std::move(path), stderr_enabled));
  CS_CHECK(w->Rotate());
  return w;
}

RotatingWriter::~RotatingWriter() = default;

void RotatingWriter::Write(std::string_view line) {
  std::shared_lock lock(mu_);
  if (file_.valid()) (void)os::WriteAll(file_.get(), line);  // a log line has nobody to fail to
}

Status RotatingWriter::Rotate() {
  std::unique_lock lock(mu_);
  return ReopenLocked();
}

Status RotatingWriter::ReopenLocked() {
  auto opened = os::OpenAppend(path_, 0644);
  if (!opened) {
    // The open's failure is the one to report; the old file is let go.
    (void)file_.Close();
    return Fail(opened.error());
  }
  if (!stderr_enabled_) {
    if (auto redirected = os::RedirectStderr(opened->get()); !redirected) ReportRedirectFailure(redirected.error());
  }
  os::UniqueFd old = std::exchange(file_, std::move(*opened));
  return old.Close();
}

Status RotatingWriter::Close() {
  std::unique_lock lock(mu_);
  return file_.Close();
}

}  // namespace corvanesync::logging
