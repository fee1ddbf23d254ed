/*
 * Carries out the platform layer with Linux and glibc calls, turning each failed call into an
 * error that keeps the system's number. File calls report through PathErr, which adds the path,
 * most others through SysErr, and ErrnoOf later digs the number out for predicates such as
 * IsNotExist. A log path goes through FollowLinks first, then CheckAppendable, then OpenAppend,
 * since the check looks at the folder of the name it is given. A child begins in StartProcess, may
 * be watched with ProcessExists and signalled with SendSignal, and is reaped by WaitProcess alone.
 * Nothing is cached between calls, but RedirectStderr, IgnoreBrokenPipe, SetFileLimit and
 * SetDefaultThreadStackSize change state of the whole process.
 */
#include "base/os/platform.h"

#include "base/os/syscall_error.h"
#include "base/os/waker.h"
#include "base/utils/defer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

extern char** environ;  // NOLINT: POSIX declares it nowhere in a header

namespace corvanesync::os {
namespace {

// A failed call on a file: "open /a/b: No such file or directory".
Error PathErr(std::string_view call, const std::string& path, int number = errno,
              errors::Location where = errors::Location::current()) {
  // `number` and `where` are default arguments, so they are evaluated at the call: errno is read
  // before the formatting here can change it, and the location is the caller's, not this helper's.
  return errors::WithStack(errors::Syscall(fmt::format("{} {}", call, path), errors::Errno(number)), where);
}

int SignalNumber(Signal sig) {
  switch (sig) {
    case Signal::kInterrupt:
      return SIGINT;
    case Signal::kTerminate:
      return SIGTERM;
    case Signal::kKill:
      return SIGKILL;
    case Signal::kStop:
      return SIGSTOP;
    case Signal::kContinue:
      return SIGCONT;
  }
  // Reached only by a value outside the enum; the cases above cover each enumerator.
  return SIGKILL;
}

std::optional<int> PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return std::nullopt;
  const unsigned char* bytes = nullptr;
  size_t size = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    size = 16;
  } else {
    return std::nullopt;
  }
  int ones = 0;
  bool ended = false;
  for (size_t i = 0; i < size; ++i) {
    const unsigned char b = bytes[i];
    if (ended && b != 0) return std::nullopt;
    // The run of ones at the top of this byte. Shifting it out must leave zero: 0xF0 has a lead of
    // 4 and leaves 0, while 0xF5 leaves 0x50 and is refused. The cast back to one byte drops the
    // bits that integer promotion would otherwise keep.
    const int lead = std::countl_one(b);
    if (lead < 8 && (static_cast<unsigned char>(b << lead) != 0)) return std::nullopt;
    ones += lead;
    if (lead < 8) ended = true;
  }
  return ones;
}

// The text of an IPv4 or IPv6 address, nullopt for other families, which is how Interfaces passes
// over link-layer entries. inet_ntop writes no zone, so a link-local address comes without its
// "%eth0".
std::optional<std::string> AddressText(const sockaddr* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    if (!inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, buf, sizeof buf))
      return std::nullopt;
  } else if (addr->sa_family == AF_INET6) {
    if (!inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, buf, sizeof buf)) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  return std::string(buf);
}

// These two are inverses for the unlimited value, so a limit read with GetFileLimit can be handed
// back to SetFileLimit unchanged.
uint64_t FromRlim(rlim_t v) { return v == RLIM_INFINITY ? FileLimit::kUnlimited : static_cast<uint64_t>(v); }
rlim_t ToRlim(uint64_t v) { return v == FileLimit::kUnlimited ? RLIM_INFINITY : static_cast<rlim_t>(v); }

}  // namespace

// Reads until the end instead of asking for the size first: files under /proc report a size of 0
// yet have content, and ProcessArgs reads one of them through here.
Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(PathErr("open", path));
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathErr("read", path));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Status WriteFile(const std::string& path, std::string_view content, unsigned mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return Fail(PathErr("open", path));
  // open applies the mode only to a new file.
  if (::fchmod(fd.get(), mode) != 0) return Fail(PathErr("chmod", path));
  if (auto st = WriteAll(fd.get(), content); !st) return Fail(PathErr("write", path, ErrnoOf(st.error())));
  // Closed by hand because some file systems report a failed write only at close; the destructor
  // could not return that error.
  if (auto st = fd.Close(); !st) return Fail(PathErr("close", path, ErrnoOf(st.error())));
  return Ok();
}

Status MkdirAll(const std::string& dir, unsigned mode) {
  // Makes each prefix that ends before a slash, then the whole path: "/a/b/c" tries "/a", "/a/b"
  // and "/a/b/c". The search starts at 1 so that the leading slash of an absolute path does not
  // yield an empty prefix. EEXIST is passed over, which also covers another process making the
  // same directory meanwhile.
  for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    const std::string prefix = dir.substr(0, pos);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(PathErr("mkdir", prefix));
    }
    if (pos == std::string::npos) return Ok();
  }
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathErr("unlink", path));
  return Ok();
}

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

Result<std::string> RealPath(const std::string& path) {
  // Given nullptr, realpath allocates the result itself, so it is copied and then released with
  // free.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return Fail(PathErr("realpath", path));
  std::string out(resolved);
  ::free(resolved);
  return out;
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(PathErr("lstat", path));
  return FileInfo{.isDir = S_ISDIR(st.st_mode),
                  .isSymlink = S_ISLNK(st.st_mode),
                  .isRegular = S_ISREG(st.st_mode),
                  .perm = static_cast<unsigned>(st.st_mode & 0777),
                  .uid = st.st_uid};
}

uint32_t CurrentUid() { return ::geteuid(); }

Result<std::pair<UniqueFd, UniqueFd>> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return Fail(SysErr("socketpair"));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// `buf` must not be empty: a read of zero bytes also returns 0, which the caller would take for
// the end of the stream.
Result<size_t> ReadSome(int fd, std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(SysErr("read"));
  }
}

// Few pieces at a time: callers scatter or gather a payload and a header.
constexpr size_t kMaxIoPieces = 8;

Result<size_t> ReadSomeScattered(int fd, std::span<const std::span<char>> pieces) {
  iovec iov[kMaxIoPieces];
  // Pieces past the eighth are not filled by this call. The result is the total over all pieces,
  // so the caller works out from their sizes where the data ended.
  const size_t count = std::min(pieces.size(), kMaxIoPieces);
  for (size_t i = 0; i < count; ++i) iov[i] = iovec{pieces[i].data(), pieces[i].size()};
  for (;;) {
    const ssize_t n = ::readv(fd, iov, static_cast<int>(count));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(SysErr("readv"));
  }
}

// After a failure part of `data` may already have been sent, and the result does not say how much,
// so the stream cannot simply be resumed.
Status SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysErr("send"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status SendAllGathered(int fd, std::span<const std::span<const char>> pieces) {
  // Each round offers at most kMaxIoPieces pieces, and longer lists go out over several rounds.
  // `pieces` is a view that shrinks from the front; the caller's own span and its data stay as
  // they were.
  while (!pieces.empty()) {
    iovec iov[kMaxIoPieces];
    const size_t count = std::min(pieces.size(), kMaxIoPieces);
    for (size_t i = 0; i < count; ++i) {
      iov[i] = iovec{const_cast<char*>(pieces[i].data()), pieces[i].size()};  // NOLINT: iovec is not const
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysErr("sendmsg"));
    }
    // Skips the pieces written whole; the rest of one cut short goes alone.
    auto left = static_cast<size_t>(n);
    // With pieces of 10 and 100 bytes and 40 written, the first is dropped and `left` becomes 30.
    // The last 70 bytes of the second then go through SendAll before the next round. The
    // comparison is >= so that a piece that was written exactly, or is empty, is dropped too;
    // otherwise a list of empty pieces would loop forever.
    while (!pieces.empty() && left >= pieces.front().size()) {
      left -= pieces.front().size();
      pieces = pieces.subspan(1);
    }
    if (left > 0) {
      const std::string_view rest(pieces.front().data() + left, pieces.front().size() - left);
      CS_TRY(SendAll(fd, rest));
      pieces = pieces.subspan(1);
    }
  }
  return Ok();
}

void ShutdownSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }

void ShutdownSocketWrite(int fd) { ::shutdown(fd, SHUT_WR); }

// With port 0 the kernel picks a free port, which LocalPort then tells.
Result<UniqueFd> ListenLoopback(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(SysErr("socket"));
  // Lets a restarted listener bind its port again while old connections on it are still in
  // TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fail(SysErr("bind"));
  if (::listen(fd.get(), SOMAXCONN) != 0) return Fail(SysErr("listen"));
  return fd;
}

Result<UniqueFd> BindTCP(const std::string& ip, int port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (ip.empty() || ::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    return Fail(errors::Newf("invalid IP address {}", ip));
  }
  UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(SysErr("socket"));
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return Fail(SysErr("setsockopt"));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return Fail(SysErr("bind"));
  return fd;
}

Result<int> LocalPort(int fd) {
  // An IPv6 socket works as well: its longer address is cut to this buffer, and the port lies at
  // the same offset in both structures.
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return Fail(SysErr("getsockname"));
  return static_cast<int>(ntohs(addr.sin_port));
}

Result<UniqueFd> Accept(int fd) {
  for (;;) {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return UniqueFd(c);
    // ECONNABORTED means that a client gave up before its connection was taken. That concerns only
    // this one connection, so the loop waits for the next instead of failing the listener.
    if (errno != EINTR && errno != ECONNABORTED) return Fail(SysErr("accept"));
  }
}

Result<UniqueFd> DialTCP4(const std::string& ip, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return Fail(errors::Newf("invalid IPv4 address {:?}", ip));
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(SysErr("socket"));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fail(SysErr("connect"));
  return fd;
}

// Uses write rather than send, so it works on files and pipes too. It has no MSG_NOSIGNAL, so a
// pipe without a reader raises SIGPIPE unless IgnoreBrokenPipe was called. On a descriptor set
// with SetNonBlocking a full pipe ends the call with EAGAIN, possibly after part of the data went
// out.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysErr("write"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<UniqueFd> OpenAppend(const std::string& path, unsigned mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode));
  if (!fd.valid()) return Fail(PathErr("open", path));
  return fd;
}

namespace {

// `path`'s folder, "." when it names none, with a name of this process's
// own in it: "<folder>/.probe-XXXXXX" as mkstemp and mkdtemp take it.
std::string ProbeBeside(const std::string& path) {
  // "/var/log/a.log" gives "/var/log/.probe-XXXXXX", "a.log" gives "./.probe-XXXXXX", and "/a.log"
  // gives "/.probe-XXXXXX", as the folder part is then empty and the slash is added back.
  const size_t slash = path.rfind('/');
  return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/.probe-XXXXXX";
}

// The links an open follows before it gives up with ELOOP.
constexpr int kMaxLinks = 40;

// Whether `dir` is a process's folder of descriptors: /proc/<pid>/fd or
// /proc/<pid>/task/<tid>/fd, as the system resolves /proc/self.
bool IsDescriptorFolder(std::string_view dir) {
  // Both helpers consume `dir` from the front, so the order of the calls below spells out the
  // path. `number` also refuses digits that run to the end, because a folder of descriptors has
  // "/fd" after them.
  const auto number = [&dir] {
    const size_t digits = dir.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos) return false;
    dir.remove_prefix(digits);
    return true;
  };
  const auto skip = [&dir](std::string_view part) {
    if (!dir.starts_with(part)) return false;
    dir.remove_prefix(part.size());
    return true;
  };
  // "/proc/12/task/34/fd" loses "/proc/", "12", "/task/" and "34" in turn and leaves "/fd".
  // "/proc/self/fd" fails at the first number, so the folder must be resolved beforehand, as
  // FollowLinks does.
  if (!skip("/proc/") || !number()) return false;
  if (skip("/task/") && !number()) return false;
  return dir == "/fd";
}

}  // namespace

bool IsDescriptorLink(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash != std::string::npos && IsDescriptorFolder(std::string_view(path).substr(0, slash));
}

Result<std::string> FollowLinks(const std::string& path) {
  std::string at = path;
  // `links` counts the links followed so far: forty are followed, and finding a forty-first fails
  // with ELOOP, which also ends a cycle of links.
  for (int links = 0;; ++links) {
    // The folder as any open resolves it; only the last name is followed
    // here, link by link, so that a dangling one still leads somewhere.
    const size_t slash = at.rfind('/');
    // The three cases are a bare name, whose folder is ".", a name directly under the root, and
    // the rest. Without the middle one "/x" would give an empty folder, which does not resolve.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : at.substr(0, slash);
    const std::string name = slash == std::string::npos ? at : at.substr(slash + 1);
    auto resolved = RealPath(folder);
    if (!resolved) {
      // With the folder missing there is nothing left to follow. `at` is the path as given, or as
      // the last link led to it.
      if (IsNotExist(resolved.error())) return at;
      return Fail(resolved.error());
    }
    // The root is replaced by an empty string so that the result is "/name" and not "//name".
    at = (*resolved == "/" ? "" : *resolved) + "/" + name;
    // Its target is whatever the opening process has open there.
    if (IsDescriptorLink(at)) return at;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      // Nothing has this name: either the file is yet to be created or the last link dangles. Both
      // times `at` is where a creating open would put the file.
      if (errno == ENOENT) return at;
      return Fail(PathErr("lstat", at));
    }
    if (!S_ISLNK(st.st_mode)) return at;
    if (links == kMaxLinks) return Fail(PathErr("open", path, ELOOP));
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
    if (n < 0) return Fail(PathErr("readlink", at));
    target.resize(static_cast<size_t>(n));
    // A relative target counts from the folder that holds the link, not from the working
    // directory. If /var/log/a.log links to "../data/a.log", `at` becomes
    // "/var/log/../data/a.log", and the next round resolves its folder to /var/data.
    at = target.starts_with('/') ? target : *resolved + "/" + target;
  }
}

Status CheckAppendable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      // No O_CREAT and no O_TRUNC, so the file stays as it is. O_NONBLOCK matters if a pipe takes
      // the file's place after the stat: the open then fails at once instead of waiting for a
      // reader.
      if (UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK)).valid()) return Ok();
      return Fail(PathErr("open", path));
    }
    if (S_ISDIR(st.st_mode)) return Fail(PathErr("open", path, EISDIR));
    // Opened, a pipe would tell its reader the end when the look closes
    // it, and a device may act on an open: the permission is asked.
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
      // AT_EACCESS asks for the effective user, the one an open is judged by; plain access() would
      // ask for the real one.
      if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) return Ok();
      return Fail(PathErr("access", path));
    }
    return Fail(errors::Newf("{} is neither a regular file, a pipe nor a character device", path));
  }
  if (errno != ENOENT) return Fail(PathErr("stat", path));
  // Whether it could be created is asked of a file of a name of its own:
  // one that another process creates at `path` meanwhile is never removed.
  std::string probe = ProbeBeside(path);
  // mkostemp replaces the X's in `probe` itself, so the unlink below removes exactly the file made
  // here. A failure is reported under `path`, the name the caller knows, not the probe's.
  UniqueFd made(::mkostemp(probe.data(), O_CLOEXEC));
  if (!made.valid()) return Fail(PathErr("open", path));
  (void)::unlink(probe.c_str());
  return Ok();
}

// The parent folder must exist, since mkdtemp makes only the last part. As in CheckAppendable, the
// error names what was asked for, not the probe.
Status CheckMkdir(const std::string& dir) {
  std::string probe = ProbeBeside(dir);
  if (::mkdtemp(probe.data()) == nullptr) return Fail(PathErr("mkdir", dir));
  (void)::rmdir(probe.c_str());
  return Ok();
}

Status RedirectStderr(int fd) {
  // The caller keeps `fd` and may close it afterwards: descriptor 2 then refers to the same open
  // file by itself.
  while (::dup2(fd, STDERR_FILENO) < 0) {
    if (errno != EINTR) return Fail(SysErr("dup2"));
  }
  return Ok();
}

int ErrnoOf(const Error& err) {
  // Walks down the chain one link at a time, taking the cause where there is one and the inner
  // error otherwise, and stops at the first link that is a system error number.
  for (Error e = err; e; e = e.CauseLink() ? e.CauseLink() : e.Inner()) {
    if (e.Kind() == ErrorKind::kErrno) return e.Errno();
  }
  return 0;
}

bool IsNotExist(const Error& err) { return ErrnoOf(err) == ENOENT; }
bool IsNoSuchProcess(const Error& err) { return ErrnoOf(err) == ESRCH; }

std::optional<std::string> LookupEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> CurrentUserHomeDir() {
  if (auto home = LookupEnv("HOME"); home && !home->empty()) return home;
  // The strings in `pw` point into this buffer, so the directory is copied out before returning. A
  // failed lookup, an entry that does not fit and an unknown user all give nullopt.
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  return std::string(found->pw_dir);
}

Pid CurrentPid() { return ::getpid(); }

Result<std::string> ProcessExecutable(Pid pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink adds no terminating NUL and returns the length, hence the resize. When the executable
  // has been removed or replaced since the start, Linux appends " (deleted)" to the target, which
  // matters to a caller comparing paths.
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0) return Fail(PathErr("readlink", link));
  target.resize(static_cast<size_t>(n));
  return target;
}

Result<std::vector<std::string>> ProcessArgs(Pid pid) {
  const std::string content = CS_TRY(ReadFile("/proc/" + std::to_string(pid) + "/cmdline"));
  std::vector<std::string> args;
  // Each argument ends with a NUL: "ls\0-l\0" gives "ls" from 0 to 2, then "-l" from 3 to 5, and
  // stops at 6. Empty arguments are kept. The min covers a last argument without its NUL, where
  // find returns npos. A process with an empty command line, such as a zombie, gives an empty
  // list.
  for (size_t start = 0; start < content.size();) {
    const size_t end = std::min(content.find('\0', start), content.size());
    args.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

Result<Pid> SessionOf(Pid pid) {
  const pid_t session = ::getsid(pid);
  if (session < 0) return Fail(SysErr("getsid"));
  return session;
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

std::optional<int> TerminalWidth(int fd) {
  winsize size{};
  // A terminal that was never told its size reports 0 columns, which counts as not knowing.
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return static_cast<int>(size.ws_col);
}

Result<std::string> Executable() {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(SysErr("readlink"));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string_view SignalName(Signal sig) {
  switch (sig) {
    case Signal::kInterrupt:
      return "interrupt";
    case Signal::kTerminate:
      return "terminated";
    case Signal::kKill:
      return "killed";
    case Signal::kStop:
      return "stopped";
    case Signal::kContinue:
      return "continued";
  }
  return "signal";
}

std::optional<Signal> ExitStatus::TerminatedBy() const {
  // Only signals that can end a process are tried, so kStop and kContinue are left out. Another
  // signal, such as SIGSEGV, gives nullopt although `signal` is set.
  for (Signal s : {Signal::kInterrupt, Signal::kTerminate, Signal::kKill}) {
    if (signal != 0 && SignalNumber(s) == signal) return s;
  }
  return std::nullopt;
}

std::string ExitStatus::String() const {
  if (signal == 0) return fmt::format("exit status {}", code);
  // Gives the name without "SIG", or null for a number that has none, such as a real-time signal;
  // then the number stands alone.
  const char* name = ::sigabbrev_np(signal);
  return name ? fmt::format("signal {} (SIG{})", signal, name) : fmt::format("signal {}", signal);
}

Result<std::pair<UniqueFd, UniqueFd>> Pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SysErr("pipe2"));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Status SetNonBlocking(int fd) {
  // The present flags are read first so that others, such as O_APPEND, survive. The flag belongs
  // to the open file, not to the descriptor: duplicates of `fd`, also those in a child, become
  // non-blocking with it.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return Fail(SysErr("fcntl"));
  return Ok();
}

Status IgnoreBrokenPipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) return Fail(SysErr("sigaction"));
  return Ok();
}

Result<Pid> StartProcess(const Command& cmd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // The posix_spawn functions return the error number instead of setting errno, so each result is
  // passed on explicitly.
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0)
    return Fail(SysErr("posix_spawn_file_actions_init", rc));
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return Fail(SysErr("posix_spawnattr_init", rc));
  }
  utils::Defer cleanup{[&] {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }};

  // A parent that blocks SIGINT/SIGTERM for a signal thread, or ignores
  // SIGPIPE, would otherwise hand that on across exec and leave the child
  // deaf to the signals that are meant to stop it.
  sigset_t empty;
  sigset_t all;
  sigemptyset(&empty);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (cmd.attr.new_session) flags |= POSIX_SPAWN_SETSID;
  int rc = posix_spawnattr_setflags(&attr, flags);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc != 0) return Fail(SysErr("posix_spawnattr", rc));

  // The file actions run in the child in the order they are added here. The closing of everything
  // from 3 up has to come last, because the descriptors given for output are usually among those
  // and must be duplicated first.
  rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    rc = cmd.stdout_fd >= 0 ? posix_spawn_file_actions_adddup2(&actions, cmd.stdout_fd, 1)
                            : posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) {
    rc = cmd.stderr_fd >= 0 ? posix_spawn_file_actions_adddup2(&actions, cmd.stderr_fd, 2)
                            : posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors without O_CLOEXEC (from libraries) must not leak either: an
  // inherited PID-file lock would outlive this process in the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc != 0) return Fail(SysErr("posix_spawn_file_actions", rc));

  // The pointers lead into `cmd`'s own strings, which stay alive through the call; the list ends
  // with a null pointer as exec requires. The const_casts are there because the interface takes
  // char*, not to change anything.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.path.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Declared outside the branch because `env` points into it until posix_spawn returns. A given
  // but empty environment passes just the null entry, so the child starts with no variables.
  std::vector<char*> envp;
  char** env = environ;
  if (cmd.env) {
    for (const auto& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }
  pid_t pid = 0;
  rc = posix_spawn(&pid, cmd.path.c_str(), &actions, &attr, argv.data(), env);
  if (rc != 0) return Fail(SysErr("posix_spawn", rc));
  return pid;
}

Result<bool> ProcessExists(Pid pid) {
  // For kill, 0 and negative numbers mean process groups, so they are refused here as in
  // SendSignal.
  if (pid <= 0) return Fail(SysErr("kill", EINVAL));
  // A zombie child still answers kill(pid, 0); ask waitid first, without
  // reaping, whether it is one.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
    // With WNOHANG a child that still runs also returns 0 but leaves si_pid at the 0 it was set
    // to, so it counts as existing. Once it has ended si_pid equals `pid` and the answer is false.
    return info.si_pid != pid;
  }
  // ECHILD means that it is not a child of ours, and only then is kill asked.
  if (errno != ECHILD) return Fail(SysErr("waitid"));
  if (::kill(pid, 0) == 0) return true;
  if (errno == EPERM) return true;
  if (errno == ESRCH) return false;
  return Fail(SysErr("kill"));
}

Status SendSignal(Pid pid, Signal sig) {
  if (pid <= 0) return Fail(SysErr("kill", EINVAL));
  if (::kill(pid, SignalNumber(sig)) != 0) return Fail(SysErr("kill"));
  return Ok();
}

Result<std::optional<ExitStatus>> WaitProcess(const Context& ctx, Pid pid, std::optional<Duration> timeout) {
  if (pid <= 0) return Fail(SysErr("waitpid", EINVAL));
  // Through syscall(): glibc 2.36 declares pidfd_open without C linkage.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // ESRCH: the process is gone already; waitpid below reaps it or says it
  // is not our child.
  if (pidfd.get() < 0 && errno != ESRCH) return Fail(SysErr("pidfd_open"));

  if (pidfd.get() >= 0) {
    // A pidfd turns readable when its process ends, so one wait covers the child, the context and
    // the timeout. `reg` is declared after `wake` and so destroyed before it, as its callback
    // refers to `wake`.
    const Waker wake = CS_TRY(Waker::New());
    DoneRegistration reg = ctx.OnDone([&wake] { wake.Wake(); });
    if (CS_TRY(wake.Wait(pidfd.get(), POLLIN, timeout)) != WaitOutcome::kReady) return std::optional<ExitStatus>();
  }
  int status = 0;
  pid_t r;
  do {
    // After a ready pidfd the child has already ended, so this collects its status without waiting
    // for it. A process that is not our child fails here with ECHILD.
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Fail(SysErr("waitpid"));
  ExitStatus out;
  // At most one of the two applies, and the other field keeps its default. A child that called
  // exit(1) gives code 1 and signal 0; one that was killed gives code -1 and signal 9.
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return std::optional(out);
}

Result<FileLimit> GetFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return Fail(SysErr("getrlimit"));
  return FileLimit{.soft = FromRlim(rl.rlim_cur), .hard = FromRlim(rl.rlim_max)};
}

Status SetFileLimit(FileLimit limit) {
  const rlimit rl{.rlim_cur = ToRlim(limit.soft), .rlim_max = ToRlim(limit.hard)};
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return Fail(SysErr("setrlimit"));
  return Ok();
}

Result<MappedMemory> MappedMemory::Map(size_t size) {
  // A size of 0 fails with EINVAL, so a successful Map never holds an empty span; empty marks an
  // object that was moved from.
  void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return Fail(SysErr("mmap"));
  return MappedMemory(std::span<char>(static_cast<char*>(at), size));
}

MappedMemory& MappedMemory::operator=(MappedMemory&& other) noexcept {
  // Unmaps what this object holds, then takes the other's span and leaves that one empty, so that
  // each mapping is unmapped once. Without the test, assigning an object to itself would unmap the
  // memory it goes on pointing to.
  if (this != &other) {
    this->~MappedMemory();
    bytes_ = std::exchange(other.bytes_, {});
  }
  return *this;
}

MappedMemory::~MappedMemory() {
  if (!bytes_.empty()) ::munmap(bytes_.data(), bytes_.size());
}

Result<size_t> DefaultThreadStackSize() {
  pthread_attr_t attr;
  if (const int rc = ::pthread_getattr_default_np(&attr); rc != 0) {
    return Fail(SysErr("pthread_getattr_default_np", rc));
  }
  const utils::Defer destroy{[&] { ::pthread_attr_destroy(&attr); }};
  size_t size = 0;
  if (const int rc = ::pthread_attr_getstacksize(&attr, &size); rc != 0) {
    return Fail(SysErr("pthread_attr_getstacksize", rc));
  }
  return size;
}

Status SetDefaultThreadStackSize(size_t bytes) {
  pthread_attr_t attr;
  // Starts from the present defaults and changes the stack size alone, so that other attributes,
  // such as the guard size, keep their values when the set is written back.
  if (const int rc = ::pthread_getattr_default_np(&attr); rc != 0) {
    return Fail(SysErr("pthread_getattr_default_np", rc));
  }
  const utils::Defer destroy{[&] { ::pthread_attr_destroy(&attr); }};
  if (const int rc = ::pthread_attr_setstacksize(&attr, bytes); rc != 0) {
    return Fail(SysErr("pthread_attr_setstacksize", rc));
  }
  if (const int rc = ::pthread_setattr_default_np(&attr); rc != 0) {
    return Fail(SysErr("pthread_setattr_default_np", rc));
  }
  return Ok();
}

Result<uint64_t> PhysicalMemory() {
  // sysconf can return -1 without touching errno when it has no answer. Clearing errno first tells
  // the two apart, and EINVAL stands in when no number was given.
  errno = 0;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  if (pages <= 0) return Fail(SysErr("sysconf", errno != 0 ? errno : EINVAL));
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (page_size <= 0) return Fail(SysErr("sysconf", errno != 0 ? errno : EINVAL));
  // Widened before multiplying: 4194304 pages of 4096 bytes are 17179869184 bytes, too many for 32
  // bits.
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

Result<std::vector<NetInterface>> Interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(SysErr("getifaddrs"));
  std::vector<NetInterface> out;
  // The system lists one entry per address, so an interface shows up several times. Entries are
  // gathered by name, the first one setting the position and the flags.
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    auto found = std::find_if(out.begin(), out.end(), [&](const NetInterface& i) { return i.name == it->ifa_name; });
    if (found == out.end()) {
      out.push_back(NetInterface{.name = it->ifa_name,
                                 .up = (it->ifa_flags & IFF_UP) != 0,
                                 .loopback = (it->ifa_flags & IFF_LOOPBACK) != 0,
                                 .addresses = {}});
      // The push_back may have moved the elements, so the iterator is taken anew.
      found = std::prev(out.end());
    }
    // Checked only after the interface was added, so that one without any address is still listed.
    if (it->ifa_addr == nullptr) continue;
    if (auto ip = AddressText(it->ifa_addr)) {
      found->addresses.push_back(
          InterfaceAddress{.ip = std::move(*ip), .prefix_length = PrefixLength(it->ifa_netmask)});
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace corvanesync::os
