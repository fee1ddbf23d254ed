/*
 * Carries SIGINT and SIGTERM from a handler through a pipe to a thread that calls the user's
 * function. Start claims the process-wide g_active flag, then Init makes the pipe, starts the
 * reading thread, publishes the write end in g_write_fd and installs the handlers last. The
 * destructor of Impl undoes this in reverse and frees the flag at the end, also after an Init that
 * failed halfway. CancelOnSignal adds a count and a context cancel on top of Start.
 */
#include "base/os/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "base/os/syscall_error.h"
#include "base/runtime/thread.h"

namespace corvanesync::os {
namespace {

// The write end of the active watcher's pipe, read by the handler.
std::atomic<int> g_write_fd{-1};
std::mutex g_active_mu;
bool g_active = false;  // guarded by g_active_mu

// Byte 0 in the pipe asks the thread to stop; signal numbers are never 0.
constexpr unsigned char kStop = 0;

void OnSignal(int number) {
  // write may change errno, and the interrupted code may be about to read its own.
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(number);
  const int fd = g_write_fd.load();
  if (fd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

class SignalWatcher::Impl {
 public:
  ~Impl() {
    if (installed_) {
      ::sigaction(SIGINT, &old_int_, nullptr);
      ::sigaction(SIGTERM, &old_term_, nullptr);
    }
    g_write_fd.store(-1);
    // Not joinable when Init failed before the thread ran; otherwise the join must come before the
    // closes, as Run still reads read_fd_.
    if (thread_.joinable()) {
      const unsigned char b = kStop;
      // The write end is blocking for our own stop byte: it must arrive.
      const int flags = ::fcntl(write_fd_, F_GETFL);
      ::fcntl(write_fd_, F_SETFL, flags & ~O_NONBLOCK);
      [[maybe_unused]] ssize_t n = ::write(write_fd_, &b, 1);
      thread_.join();
    }
    if (read_fd_ >= 0) ::close(read_fd_);
    if (write_fd_ >= 0) ::close(write_fd_);
    std::lock_guard lock(g_active_mu);
    g_active = false;
  }

  Status Init(std::function<void(Signal)> on_signal) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SysErr("pipe2"));
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    // The handler must never block on a full pipe.
    if (::fcntl(write_fd_, F_SETFL, O_NONBLOCK) != 0) return Fail(SysErr("fcntl"));
    thread_ = CS_TRY(StartThread([this, fn = std::move(on_signal)] { Run(fn); }));
    // Set before the handlers go in, so the first signal already finds the pipe.
    g_write_fd.store(write_fd_);

    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &sa, &old_int_) != 0) return Fail(SysErr("sigaction"));
    if (::sigaction(SIGTERM, &sa, &old_term_) != 0) {
      // Taken before the restore below, which may overwrite errno. installed_ stays false, so the
      // destructor does not apply old_term_, which was never filled.
      const Error err = SysErr("sigaction");
      ::sigaction(SIGINT, &old_int_, nullptr);
      return Fail(err);
    }
    installed_ = true;
    return Ok();
  }

 private:
  void Run(const std::function<void(Signal)>& on_signal) {
    for (;;) {
      unsigned char b = 0;
      const ssize_t n = ::read(read_fd_, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      // Signals queued before the stop byte are still delivered, since the pipe keeps order.
      if (n <= 0 || b == kStop) return;
      on_signal(b == SIGINT ? Signal::kInterrupt : Signal::kTerminate);
    }
  }

  int read_fd_ = -1;
  int write_fd_ = -1;
  bool installed_ = false;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::jthread thread_;
};

SignalWatcher::SignalWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SignalWatcher::~SignalWatcher() = default;

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(std::function<void(Signal)> on_signal) {
  {
    // The lock ends with this block: a failed Init destroys Impl, whose destructor takes the same
    // mutex.
    std::lock_guard lock(g_active_mu);
    if (g_active) return Fail(errors::New("a signal watcher is already running"));
    g_active = true;
  }
  auto impl = std::make_unique<Impl>();
  CS_CHECK(impl->Init(std::move(on_signal)));
  return std::make_unique<SignalWatcher>(std::move(impl));
}

Result<std::unique_ptr<SignalWatcher>> CancelOnSignal(CancelFunc cancel, std::function<void(Signal, int)> on_signal) {
  // Only the watcher's thread touches the count.
  return SignalWatcher::Start(
      [cancel = std::move(cancel), on_signal = std::move(on_signal), count = 0](Signal sig) mutable {
        ++count;
        if (on_signal) on_signal(sig, count);
        cancel(errors::Newf("received signal: {}", SignalName(sig)));
      });
}

}  // namespace corvanesync::os
