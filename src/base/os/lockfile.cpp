#include "base/os/lockfile.h"

#include "base/os/platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "base/os/syscall_error.h"
#include "base/utils/strings.h"

namespace corvanesync::os {
namespace {

// A holder may delete the path between our open and our flock; we then hold
// the lock of an orphaned inode while a third process may create and lock a
// fresh file. Retry until the locked inode is the one the path names.
constexpr int kAttempts = 10;

Status ReplaceContent(int fd, std::string_view content) {
  if (::ftruncate(fd, 0) != 0) return Fail(SysErr("ftruncate"));
  off_t offset = 0;
  while (!content.empty()) {
    const ssize_t n = ::pwrite(fd, content.data(), content.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysErr("write"));
    }
    content.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return Ok();
}

// A decimal number that is the whole of `text`.
template <class T>
std::optional<T> ParseWhole(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Whether a line of /proc/locks,
//   "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> <start> <end>",
// is an flock that `pid` holds on the inode numbered `ino`. A process
// waiting for a lock shows as "<n>: -> FLOCK ..." and holds nothing. The
// device is not compared: the table names the filesystem that holds the
// inode, which an overlay (a container's root) hides from stat.
bool IsFlockOf(std::string_view line, Pid pid, ino_t ino) {
  auto fields = utils::Split(line, ' ');
  std::erase(fields, std::string_view());
  if (fields.size() < 6 || fields[1] != "FLOCK") return false;
  const auto id = utils::Split(fields[5], ':');
  return id.size() == 3 && ParseWhole<Pid>(fields[4]) == pid && ParseWhole<uint64_t>(id[2]) == ino;
}

}  // namespace

Result<LockFile> LockFile::TryLock(const std::string& path, std::string_view content) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(errors::Wrapf(SysErr("open"), "{}", path));
    LockFile lock(path, fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const Error err = errors::Wrapf(SysErr("flock"), "{}", path);
      ::close(std::exchange(lock.fd_, -1));
      return Fail(err);
    }
    struct stat by_fd {};
    struct stat by_path {};
    if (::fstat(fd, &by_fd) != 0) return Fail(SysErr("fstat"));
    if (::stat(path.c_str(), &by_path) != 0 || by_fd.st_ino != by_path.st_ino || by_fd.st_dev != by_path.st_dev) {
      ::close(std::exchange(lock.fd_, -1));
      continue;
    }
    if (auto st = ReplaceContent(fd, content); !st) {
      // The file is ours and already emptied: remove it rather than leave
      // a lock file that names nobody. The write's failure is the one to
      // report.
      (void)lock.Release();
      return Fail(errors::Wrapf(st.error(), "{}", path));
    }
    return lock;
  }
  return Fail(errors::Newf("{}: the file was replaced while locking it, {} times", path, kAttempts));
}

LockFile::LockFile(LockFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    // A caller who needs the error calls Release first.
    (void)Release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockFile::~LockFile() {
  // A caller who needs the error calls Release first.
  (void)Release();
}

Status LockFile::Release() {
  if (fd_ < 0) return Ok();
  Error err;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) err = errors::Wrapf(SysErr("unlink"), "{}", path_);
  if (::close(std::exchange(fd_, -1)) != 0 && !err) err = errors::Wrapf(SysErr("close"), "{}", path_);
  if (err) return Fail(err);
  return Ok();
}

bool IsLockBusy(const Error& err) { return ErrnoOf(err) == EWOULDBLOCK; }

Result<bool> HoldsLock(Pid pid, const std::string& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return Fail(errors::Wrapf(SysErr("stat"), "{}", path));
  const std::string table = CS_TRY(ReadFile("/proc/locks"));
  for (const auto line : utils::Split(table, '\n')) {
    if (IsFlockOf(line, pid, file.st_ino)) return true;
  }
  return false;
}

}  // namespace corvanesync::os
