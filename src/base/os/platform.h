// The platform layer: every call into the operating system that the common
// support, the commands and the agent make goes through this header,
// signals.h, lockfile.h, append_file.h, unique_fd.h or waker.h. The rest of the code never includes a system
// header for processes, limits, memory or network interfaces.
//
// System-call failures come back as `errors::Syscall(call, errors::Errno(n))`
// wrapped with a stack, so the connection and timeout predicates and
// `IsNotExist` see the error number.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "base/os/unique_fd.h"
#include "base/runtime/context.h"

namespace corvanesync::os {

// ---- Files and environment ----------------------------------------------

// The whole content of the file at `path`. A missing file gives an error for
// which IsNotExist is true.
Result<std::string> ReadFile(const std::string& path);

// Replaces the content of the file at `path` with `content`, creating it,
// and leaves it with exactly the permissions `mode` (also when it existed
// with others: a file holding a key must not stay readable by others).
// Errors carry the system's error number and the path.
Status WriteFile(const std::string& path, std::string_view content, unsigned mode);

// Removes the file (or symbolic link itself) at `path`; a missing one is
// fine.
Status RemoveFile(const std::string& path);

// Creates `dir` and its missing parents with `mode`; existing ones are
// left as they are. Fails when a part cannot be created.
Status MkdirAll(const std::string& dir, unsigned mode);

// Writes all of `data` to the descriptor `fd`, retrying after signals and
// short writes; fails with the system's error.
Status WriteAll(int fd, std::string_view data);

// Opens `path` for appending, write-only, creating it with `mode`.
Result<UniqueFd> OpenAppend(const std::string& path, unsigned mode);

// Whether OpenAppend would open `path`, found out without a trace and
// without blocking: an existing regular file is opened and closed
// unchanged; a pipe or character device is never opened (a pipe's reader
// would see the end of its input when the look closes it), only asked for
// write permission; anything else (a socket, a block device) fails; for a
// missing one a file of another name is created beside it and removed
// again, so that a file that another process creates at `path` meanwhile
// is left alone. Give it FollowLinks' answer: of a dangling link it would
// ask the link's folder, not the one the open creates its file in. Fails
// with the system's error (IsNotExist for a missing folder).
Status CheckAppendable(const std::string& path);

// Where an open of `path` lands: the path with its folder resolved and its
// last name followed link by link, also where the last link dangles (an
// open that creates follows it and creates the file it names). A link to
// a process's open descriptor (/proc/<pid>/fd/<n>, where /dev/stdout
// leads) is not followed: it names what the opening process has open
// there. A missing folder is no failure: `path` comes back with the
// folder as far as it was resolved. Fails with the system's error when a
// folder or link cannot be read, and as "open <path>" with ELOOP after 40
// links.
Result<std::string> FollowLinks(const std::string& path);

// Whether `path`, resolved (FollowLinks), is a process's open descriptor:
// /proc/<pid>/fd/<n> or /proc/<pid>/task/<tid>/fd/<n>.
bool IsDescriptorLink(const std::string& path);

// Whether MkdirAll could make the missing directory `dir` (whose parent
// exists), found out as CheckAppendable: with a directory of another name
// beside it, made and removed again. Fails with the system's error, as
// "mkdir <dir>".
Status CheckMkdir(const std::string& dir);

// Points the process's standard error (descriptor 2) at `fd`'s file.
Status RedirectStderr(int fd);

// The operating-system error number that err carries (looking through
// wrappers), or 0.
int ErrnoOf(const Error& err);

// True when err carries the operating system's "no such file or directory".
bool IsNotExist(const Error& err);
// True when err carries "no such process" (ESRCH).
bool IsNoSuchProcess(const Error& err);

// The system's temporary directory: $TMPDIR when set and not empty, else
// "/tmp".
std::string TempDir();

// What a directory entry itself is; a symbolic link is described, not
// followed.
struct FileInfo {
  bool isDir = false;
  bool isSymlink = false;
  bool isRegular = false;  // a plain file: no directory, link, device or pipe
  unsigned perm = 0;       // the permission bits (mode & 0777)
  uint32_t uid = 0;        // the owner
};
// Fails with the system's error (IsNotExist for a missing entry).
Result<FileInfo> Lstat(const std::string& path);

// The effective user ID of this process: the owner of what it creates.
uint32_t CurrentUid();

// This process's environment as "NAME=value" entries, in the system's
// order.
std::vector<std::string> Environ();

// The absolute path of `path` with every symbolic link resolved; fails when
// it does not exist.
Result<std::string> RealPath(const std::string& path);

// The value of an environment variable, or nullopt when it is not set (an
// empty value is returned as such).
std::optional<std::string> LookupEnv(const std::string& name);

// The home directory of the user this process runs as: $HOME when it is
// set and not empty (what "~" means to the operator's shell), else the user
// database's; nullopt when neither knows one.
std::optional<std::string> CurrentUserHomeDir();

// Whether the descriptor `fd` is a terminal (decides whether logs get
// colours by default).
bool IsTerminal(int fd);

// The width in columns of the terminal behind `fd`; nullopt when it is no
// terminal or does not tell.
std::optional<int> TerminalWidth(int fd);

// The absolute path of the running executable.
Result<std::string> Executable();

// ---- Processes ----------------------------------------------------------

using Pid = int;

// The ID of this process.
Pid CurrentPid();

enum class Signal {
  kInterrupt,  // SIGINT, what Ctrl+C sends
  kTerminate,  // SIGTERM, the polite request to end
  kKill,       // SIGKILL, cannot be caught or ignored
  kStop,       // SIGSTOP, halts the process as Ctrl+Z does, until kContinue
  kContinue,   // SIGCONT
};

// The short name used in messages: "interrupt", "terminated", "killed".
std::string_view SignalName(Signal sig);

// How a child is set up when it starts.
struct SysProcAttr {
  // Start the child in a session of its own, hence a new process group
  // without a controlling terminal: Ctrl+C in the parent's terminal and
  // signals sent to the parent's group do not reach it, and it outlives the
  // parent.
  bool new_session = false;
};

struct Command {
  std::string path{};               // the executable; no PATH search
  std::vector<std::string> args{};  // arguments after argv[0] (= path)
  // The complete environment as "NAME=value" entries; nullopt passes this
  // process's own environment.
  std::optional<std::vector<std::string>> env{};
  SysProcAttr attr{};
  // The child's standard output and error: these descriptors of ours (the
  // write end of a pipe, say); below 0: the null device.
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Starts `cmd` and returns its process ID. The child's standard input is
// the null device, and so are its standard output and error unless the
// command names a descriptor for them; its working directory is ours, it
// inherits no other descriptor of ours (a held PID-file lock stays ours), its
// signal mask is empty and every signal has its default action. Exec
// failures (missing file, no permission) are reported here, not by the child.
// The caller reaps the child with WaitProcess or leaves it to outlive us.
Result<Pid> StartProcess(const Command& cmd);

// The absolute path of the executable that the process `pid` runs, and its
// argument list (argv[0] first), as the system reports them. Fail when the
// process is gone or belongs to a user whose process we may not inspect.
Result<std::string> ProcessExecutable(Pid pid);
Result<std::vector<std::string>> ProcessArgs(Pid pid);
// The session of the process `pid`: the ID of its leader. A process started
// with `new_session` leads one, and what it starts stays in it unless that
// makes a session of its own. Fails for a process that is gone
// (IsNoSuchProcess).
Result<Pid> SessionOf(Pid pid);

// Whether a process with this ID exists. A process of another user counts as
// existing (EPERM). A child of ours that has ended but not been reaped counts
// as gone; it is not reaped here, so its exit status stays for WaitProcess.
Result<bool> ProcessExists(Pid pid);

// Sends `sig` to the one process `pid` (never a group: pid must be > 0). A
// process that is already gone fails with ESRCH.
Status SendSignal(Pid pid, Signal sig);

struct ExitStatus {
  int code = -1;   // the exit code when the child exited, else -1
  int signal = 0;  // the number of the signal that ended it, else 0
  std::optional<Signal> TerminatedBy() const;
  // "exit status 1", or "signal 9 (SIGKILL)".
  std::string String() const;
};

// Waits until the child `pid` of this process ends, reaps it and returns how
// it ended. Returns nullopt, leaving the child running and unreaped, when
// `ctx` ends or `timeout` (if given) passes first. Blocks on the child, the
// context and the timeout only.
Result<std::optional<ExitStatus>> WaitProcess(const Context& ctx, Pid pid,
                                              std::optional<Duration> timeout = std::nullopt);

// A pipe, both ends closed on exec: the read end first.
Result<std::pair<UniqueFd, UniqueFd>> Pipe();

// From now on a write to `fd` that would wait fails at once (EAGAIN), as
// does a read: for the write end of a pipe whose reader may stop reading
// (a process stopped with Ctrl+Z) while its writer must go on.
Status SetNonBlocking(int fd);

// From now on, a write to a pipe or socket whose reader has gone fails with
// EPIPE instead of ending the process: for a process whose standard error
// may be a pipe that its starter stops reading.
Status IgnoreBrokenPipe();

// ---- Stream sockets ----------------------------------------------------

// Two connected local stream sockets, closed on exec: a byte connection
// inside the process (a tunnel over a socket pair).
Result<std::pair<UniqueFd, UniqueFd>> SocketPair();

// Reads at most `buf.size()` bytes from `fd`, blocking until at least one
// arrives; 0 means the peer ended its side. Retried after a signal.
Result<size_t> ReadSome(int fd, std::span<char> buf);
// The same into `pieces`, filled in order: a frame's payload lands where it
// belongs and what follows it in a buffer of its own, in one call.
Result<size_t> ReadSomeScattered(int fd, std::span<const std::span<char>> pieces);

// Writes all of `data` to the socket `fd`, retrying after signals and short
// writes. A peer that has gone fails the write with EPIPE instead of ending
// the process with SIGPIPE.
Status SendAll(int fd, std::string_view data);

// Writes all of `pieces`, in order, to the socket `fd` as SendAll does, with
// as few calls as the socket takes: a frame's header and its payload go out
// together without being copied into one buffer first.
Status SendAllGathered(int fd, std::span<const std::span<const char>> pieces);

// Ends the sending direction of the socket: the peer reads to its end while
// this side may still read. Errors are ignored, as for ShutdownSocket.
void ShutdownSocketWrite(int fd);

// A TCP listener on the IPv4 loopback address at `port` (0: any free
// port), closed on exec.
Result<UniqueFd> ListenLoopback(int port);
// A TCP socket bound to the IP address `ip` (IPv4 or IPv6, without
// brackets; empty: every IPv4 address) at `port`, with address reuse on as
// a server's listener has it, but not listening: what tells whether a
// server could listen there (a port another socket listens on, an address
// that is not this host's) without taking connections. Closed on exec.
// Errors: "invalid IP address <ip>", "bind: Address already in use", ...
Result<UniqueFd> BindTCP(const std::string& ip, int port);
// The port a socket is bound to.
Result<int> LocalPort(int fd);
// The next connection of listener `fd`, closed on exec; retried after a
// signal. Fails once the listener was shut down.
Result<UniqueFd> Accept(int fd);
// A TCP connection over IPv4 to "<ip>:<port>", with no time limit of its
// own (a refusal comes at once on the local machine).
Result<UniqueFd> DialTCP4(const std::string& ip, int port);

// Ends both directions of the socket without closing the descriptor:
// threads blocked in a read or write on it return at once (a read with 0, a
// write with an error), and so does every later call. Errors are ignored:
// the socket is being given up.
void ShutdownSocket(int fd);

// ---- Memory -------------------------------------------------------------

// Memory taken from the system for itself and given back to it when
// destroyed, whatever the allocator would keep cached: for buffers that
// many threads hold at once for a while. Uninitialized until first
// touched (then zero).
class MappedMemory {
 public:
  static Result<MappedMemory> Map(size_t size);
  MappedMemory(MappedMemory&& other) noexcept : bytes_(std::exchange(other.bytes_, {})) {}
  MappedMemory& operator=(MappedMemory&& other) noexcept;
  ~MappedMemory();

  std::span<char> bytes() const { return bytes_; }

 private:
  explicit MappedMemory(std::span<char> bytes) : bytes_(bytes) {}
  std::span<char> bytes_;
};

// ---- Threads ------------------------------------------------------------

// The stack size of a thread started without attributes of its own
// (std::thread, std::jthread): the process's default, which the C library
// takes from the stack limit the process started with (`ulimit -s`; 2 MiB
// when that is unlimited) unless SetDefaultThreadStackSize changed it.
Result<size_t> DefaultThreadStackSize();

// Sets that default for the threads started from now on; running ones keep
// their stacks. Fails (EINVAL) below the system's minimum stack. Safe from
// any thread; a thread starting meanwhile gets the old size or the new one.
Status SetDefaultThreadStackSize(size_t bytes);

// ---- Limits and machine facts -------------------------------------------

// The open-file limit (RLIMIT_NOFILE). kUnlimited stands for RLIM_INFINITY.
struct FileLimit {
  static constexpr uint64_t kUnlimited = UINT64_MAX;
  uint64_t soft = 0;
  uint64_t hard = 0;
  bool operator==(const FileLimit&) const = default;
};

Result<FileLimit> GetFileLimit();
// Sets both values; raising the hard limit needs privilege (EPERM otherwise).
Status SetFileLimit(FileLimit limit);

// The machine's total physical memory in bytes.
Result<uint64_t> PhysicalMemory();

struct InterfaceAddress {
  std::string ip;  // textual IPv4 or IPv6 address, no zone
  // The prefix length of the netmask; nullopt when the system reports no
  // netmask or one that is not a contiguous prefix.
  std::optional<int> prefix_length;
};

struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<InterfaceAddress> addresses;  // IPv4 and IPv6 only
};

// The network interfaces in the order the system lists them, each with its
// IP addresses in the system's order.
Result<std::vector<NetInterface>> Interfaces();

}  // namespace corvanesync::os
